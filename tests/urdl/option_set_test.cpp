/*
 * Tests the option set, a chain of nodes with one node per option type, which lookup searches by
 * type and which gives a default when the type is absent. put either replaces the value in the
 * node of the same type, keeping that node's place in the chain, or appends a new node. merge does
 * the same with copies of each node of another set, and that set's values win. chain_types reads
 * the node order from first() through each node's next pointer, and type_of names the node type
 * the tests expect for an option.
 */
#include "urdl/http_options.hpp"
#include "urdl/option_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>
#include <vector>

namespace {

using urdl::option_set;
namespace http = urdl::http;

// Stops after 100 nodes, so a chain that loops back on itself ends the walk instead of hanging the
// test.
std::vector<const std::type_info*> chain_types(const option_set& s)
{
    std::vector<const std::type_info*> types;
    for (auto* node = s.first(); node && types.size() < 100; node = node->next.get())
        types.push_back(&node->option_type());
    return types;
}

template <typename Option>
const std::type_info* type_of()
{
    return &typeid(option_set::option_wrapper<Option>);
}

TEST(option_set, empty_set_gives_defaults)
{
    option_set s;
    EXPECT_EQ("GET", s.lookup<http::request_method>());
    EXPECT_EQ("", s.lookup<http::request_content>());
    EXPECT_EQ("", s.lookup<http::request_content_type>());
    EXPECT_EQ("", s.lookup<http::user_agent>());
    EXPECT_EQ("close", s.lookup<http::connection_type>());
    EXPECT_TRUE(s.lookup<http::additional_headers>().empty());
    EXPECT_FALSE(s.lookup<http::keep_connection>());
    // No put yet, so the chain has no first node and every value above came from lookup's
    // defaults.
    EXPECT_EQ(nullptr, s.first());
}

TEST(option_set, each_option_type_is_kept_apart)
{
    option_set s;
    s.put(http::request_method("POST"));
    s.put(http::request_content("body"));
    s.put(http::request_content_type("text/plain"));
    s.put(http::user_agent("ua"));
    s.put(http::connection_type(""));
    s.put(http::additional_headers(http_header_list{{"Cookie", "a=1"}}));
    s.put(http::keep_connection(true));
    EXPECT_EQ("POST", s.lookup<http::request_method>());
    EXPECT_EQ("body", s.lookup<http::request_content>());
    EXPECT_EQ("text/plain", s.lookup<http::request_content_type>());
    EXPECT_EQ("ua", s.lookup<http::user_agent>());
    EXPECT_EQ("", s.lookup<http::connection_type>());
    EXPECT_EQ((http_header_list{{"Cookie", "a=1"}}), s.lookup<http::additional_headers>());
    EXPECT_TRUE(s.lookup<http::keep_connection>());
    // Seven distinct option types give seven nodes, so none of the puts replaced another.
    EXPECT_EQ(7u, chain_types(s).size());
}

TEST(option_set, replacing_keeps_the_position_and_new_types_go_last)
{
    option_set s;
    s.put(http::request_method("HEAD"));
    s.put(http::user_agent("a"));
    // A second request_method replaces the first node's value in place, so the chain stays
    // request_method then user_agent.
    s.put(http::request_method("POST"));
    EXPECT_EQ((std::vector<const std::type_info*>{type_of<http::request_method>(), type_of<http::user_agent>()}),
              chain_types(s));
    EXPECT_EQ("POST", s.lookup<http::request_method>());

    s.put(http::user_agent("b"));
    s.put(http::user_agent("c"));
    EXPECT_EQ(2u, chain_types(s).size());
    EXPECT_EQ("c", s.lookup<http::user_agent>());

    s.put(http::connection_type("x"));
    // GET goes back into the first node, while connection_type, which is new, went after
    // user_agent.
    s.put(http::request_method("GET"));
    EXPECT_EQ((std::vector<const std::type_info*>{type_of<http::request_method>(), type_of<http::user_agent>(),
                                                  type_of<http::connection_type>()}),
              chain_types(s));
}

TEST(option_set, additional_headers_replace_the_whole_list)
{
    option_set s;
    s.put(http::additional_headers(http_header_list{{"A", "1"}, {"B", "2"}}));
    // The new list takes the old one's place instead of joining it, so only C remains.
    s.put(http::additional_headers(http_header_list{{"C", "3"}}));
    EXPECT_EQ((http_header_list{{"C", "3"}}), s.lookup<http::additional_headers>());
}

TEST(option_set, put_of_a_node_built_by_the_caller)
{
    option_set s;
    s.put(http::additional_headers(http_header_list{{"A", "1"}}));
    std::unique_ptr<option_set::option_wrapper_base> node(
        new option_set::option_wrapper<http::additional_headers>(http_header_list{{"Range", "bytes=0-"}}));
    s.put(std::move(node));
    // An empty node pointer leaves the set as it was, which the single node and the Range value
    // below confirm.
    s.put(std::unique_ptr<option_set::option_wrapper_base>());
    EXPECT_EQ((http_header_list{{"Range", "bytes=0-"}}), s.lookup<http::additional_headers>());
    EXPECT_EQ(1u, chain_types(s).size());
}

TEST(option_set, merge_copies_and_the_other_set_wins)
{
    option_set target;
    target.put(http::connection_type("close"));
    target.put(http::user_agent("kept"));
    {
        option_set source;
        source.put(http::connection_type(""));
        source.put(http::request_method("POST"));
        // For connection_type, held by both sets, the source's empty value replaces close;
        // request_method, held only by the source, is appended after user_agent.
        target.merge(source);
        EXPECT_EQ("", source.lookup<http::connection_type>());
        EXPECT_EQ("POST", source.lookup<http::request_method>());
        EXPECT_EQ(2u, chain_types(source).size());
    }
    // The source is gone; the target holds copies of its own.
    EXPECT_EQ("", target.lookup<http::connection_type>());
    EXPECT_EQ("kept", target.lookup<http::user_agent>());
    EXPECT_EQ("POST", target.lookup<http::request_method>());
    EXPECT_EQ((std::vector<const std::type_info*>{type_of<http::connection_type>(), type_of<http::user_agent>(),
                                                  type_of<http::request_method>()}),
              chain_types(target));
}

} // namespace
