#pragma once
// A table case for reading a type from JSON: the input text, and either the value it
// reads as or the exact refusal text.
#include <gtest/gtest.h>

#include <optional>

#include "messages/json.h"

namespace vr::messages {

template <class T>
struct ReadCase {
  const char* json;
  std::optional<T> value;  // accepted value, or
  const char* error;       // the refusal
};

// Parses the case's text and reads a T from the parsed value.
template <class T>
void expect_read(const ReadCase<T>& c) {
  auto v = parse_json(c.json);
  ASSERT_TRUE(v.ok()) << c.json << ": " << v.error();
  auto r = from_value<T>(*v);
  if (c.value) {
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, *c.value) << c.json;
  } else {
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

}  // namespace vr::messages
