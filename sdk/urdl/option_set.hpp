#pragma once

#include <boost/noncopyable.hpp>

#include <memory>
#include <typeinfo>

namespace urdl {

// The settings of the requests a stream makes. Holds at most one option of
// each type; putting an option of a type already present replaces the old
// value in its place, a new type is appended at the end.
//
// An option type provides value_type, a constructor from its value, a
// default constructor giving the value used when the set holds no such
// option, and value().
class option_set : private boost::noncopyable
{
public:
    // One node of the chain of options.
    class option_wrapper_base : private boost::noncopyable
    {
    public:
        virtual ~option_wrapper_base();
        virtual const std::type_info& option_type() const = 0;
        // A new node of the same type and value, not linked to anything.
        virtual std::unique_ptr<option_wrapper_base> copy() const = 0;

        std::unique_ptr<option_wrapper_base> next;
    };

    template <typename Option>
    class option_wrapper : public option_wrapper_base
    {
    public:
        typedef typename Option::value_type value_type;

        explicit option_wrapper(const value_type& v) : value(v) {}

        const std::type_info& option_type() const override
        {
            return typeid(option_wrapper<Option>);
        }

        std::unique_ptr<option_wrapper_base> copy() const override
        {
            return std::unique_ptr<option_wrapper_base>(new option_wrapper<Option>(value));
        }

        value_type value;
    };

    option_set();
    ~option_set();

    template <typename Option>
    void put(const Option& option)
    {
        put(std::unique_ptr<option_wrapper_base>(new option_wrapper<Option>(option.value())));
    }

    // Inserts a node built by the caller; null is ignored.
    void put(std::unique_ptr<option_wrapper_base> node);

    // Inserts a copy of each option of other, in other's order; other's
    // values win over values of the same type already here.
    void merge(const option_set& other);

    // The value of the option of that type, or the option's default.
    template <typename Option>
    typename Option::value_type lookup() const
    {
        const std::type_info& wanted = typeid(option_wrapper<Option>);
        for (const option_wrapper_base* node = head_.get(); node; node = node->next.get())
            if (node->option_type() == wanted)
                return static_cast<const option_wrapper<Option>*>(node)->value;
        return Option().value();
    }

    // The first node of the chain, null when the set is empty.
    const option_wrapper_base* first() const { return head_.get(); }

private:
    std::unique_ptr<option_wrapper_base> head_;
};

} // namespace urdl
