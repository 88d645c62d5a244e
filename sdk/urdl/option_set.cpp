#include "urdl/option_set.hpp"

namespace urdl {

option_set::option_wrapper_base::~option_wrapper_base()
{
    // Unlink the rest of the chain node by node, so a long chain is not
    // destroyed by deep recursion.
    std::unique_ptr<option_wrapper_base> rest = std::move(next);
    while (rest)
        rest = std::move(rest->next);
}

option_set::option_set()
{
}

option_set::~option_set()
{
}

void option_set::put(std::unique_ptr<option_wrapper_base> node)
{
    if (!node)
        return;

    std::unique_ptr<option_wrapper_base>* link = &head_;
    while (*link)
    {
        if ((*link)->option_type() == node->option_type())
        {
            // Take over the matched node's place and the chain behind it.
            node->next = std::move((*link)->next);
            break;
        }
        link = &(*link)->next;
    }
    // Destroys the matched node (now unlinked), if any.
    *link = std::move(node);
}

void option_set::merge(const option_set& other)
{
    for (const option_wrapper_base* node = other.head_.get(); node; node = node->next.get())
        put(node->copy());
}

} // namespace urdl
