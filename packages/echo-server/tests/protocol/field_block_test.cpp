// Field blocks: their order, their lines, their ids and the fields they refuse.
#include "protocol/field_block.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(FieldBlock, SortedByNameTheLastOfARepeatedName) {
  const http::FieldBlock block{
      {"X-B", "first", true}, {"A", "a", true}, {"X-B", "last", true}, {"M", "", true}};
  ASSERT_EQ(block.fields().size(), 3u);
  EXPECT_EQ(block.fields()[0].name, "A");
  EXPECT_EQ(block.fields()[1].name, "M");
  EXPECT_EQ(block.fields()[2].name, "X-B");
  EXPECT_EQ(block.fields()[2].value, "last");
  for (const auto& f : block.fields()) EXPECT_TRUE(f.literal) << f.name;

  // Every range of fields, as lines.
  const std::string lines[] = {"A: a\r\n", "M: \r\n", "X-B: last\r\n"};
  for (size_t from = 0; from <= 3; ++from) {
    std::string want;
    for (size_t to = from; to <= 3; ++to) {
      EXPECT_EQ(block.lines(from, to), want) << from << ".." << to;
      if (to < 3) want += lines[to];
    }
  }
}

TEST(FieldBlock, CopiesShareAnIdOthersDoNot) {
  const http::FieldBlock a{{"X-A", "1", true}};
  const http::FieldBlock same{{"X-A", "1", true}};
  const http::FieldBlock copy = a;
  EXPECT_EQ(copy.id(), a.id());
  EXPECT_NE(same.id(), a.id());
  EXPECT_NE(a.id(), 0u);  // 0 stands for no block
}

TEST(FieldBlock, RefusesTheFieldsTheServerSetsItself) {
  for (const char* name : {"Connection", "Content-Length", "Date", "Transfer-Encoding"})
    EXPECT_THROW(http::FieldBlock({{"X-A", "1", true}, {name, "x", true}}), std::invalid_argument) << name;
}

}  // namespace
