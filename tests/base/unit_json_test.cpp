/*
 * Checks the limit on JSON nesting depth, first in the scanner json_depth_within and then through
 * both readers. parse_json_document reports a refusal by a null document and an optional error,
 * while parse_json throws. Documents just at the limit and far beyond it go through both, followed
 * by ordinary and broken text.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora {
namespace {

// Wraps the inner text in depth arrays: nested(2, "7") gives [[7]].
QByteArray nested(int depth, const QByteArray& inside = QByteArray()) {
  return QByteArray(depth, '[') + inside + QByteArray(depth, ']');
}

// The expected result is for a limit of 3, which the test below passes in.
struct DepthCase {
  const char* name;
  QByteArray text;
  bool within;
};

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

// Objects and arrays count alike: {"a": [{"b": 1}]} is three deep and passes, one more array
// inside it fails. Closers without an opener must not take the count below zero, or six of them
// would hide the four levels that follow.
TEST_P(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  EXPECT_EQ(json_depth_within(GetParam().text, 3), GetParam().within);
}

// Tests are named by row number because gtest allows no spaces in these names, and several row
// names have them.
INSTANTIATE_TEST_SUITE_P(Table, JsonDepth,
                         ::testing::Values(DepthCase{"flat", "{\"a\": 1, \"b\": [1, 2]}", true},
                                           DepthCase{"exactly the limit", "{\"a\": [{\"b\": 1}]}", true},
                                           DepthCase{"one level more", "{\"a\": [{\"b\": [1]}]}", false},
                                           DepthCase{"siblings do not add up", "[[[1]], [[2]], {\"x\": {}}]", true},
                                           DepthCase{"brackets inside a string", "[\"[[[[{{{{\"]", true},
                                           DepthCase{"escaped quote keeps the string open", "[\"\\\"[[[[\"]", true},
                                           DepthCase{"escaped backslash closes it", "[\"\\\\\", [[[1]]]]", false},
                                           DepthCase{"stray closers buy no depth", "]]]]]]" + nested(4), false},
                                           DepthCase{"unclosed and too deep", "[[[[", false},
                                           DepthCase{"empty", "", true}),
                         [](const ::testing::TestParamInfo<DepthCase>& info) { return std::to_string(info.index); });

TEST(OutsideJson, DeepDocumentsAreRefusedByBothReaders) {
  // Far beyond what the parsers' recursion and the results' recursive copies survive.
  const QByteArray hostile = "{\"assets\": " + nested(100000) + "}";

  QJsonParseError error;
  EXPECT_TRUE(parse_json_document(hostile, &error).isNull());
  EXPECT_EQ(error.error, QJsonParseError::DeepNesting);
  // The text before the first bracket is 11 characters long and its brace is already level 1. The
  // bracket at offset 11 is therefore level 2, and the one at 11 + MAX_JSON_DEPTH - 1 is level
  // MAX_JSON_DEPTH + 1.
  EXPECT_EQ(error.offset, 11 + MAX_JSON_DEPTH - 1);  // the bracket that opens one level too many
  EXPECT_TRUE(parse_json_document(hostile).isNull());
  EXPECT_THROW(parse_json(hostile), nlohmann::json::parse_error);

  // Exactly at the limit both still read it.
  const QByteArray deepest = nested(MAX_JSON_DEPTH, "7");
  const QJsonDocument document = parse_json_document(deepest, &error);
  // The same error object still held DeepNesting, so a successful parse has to reset it.
  EXPECT_EQ(error.error, QJsonParseError::NoError);
  EXPECT_TRUE(document.isArray());
  const nlohmann::json value = parse_json(deepest);
  const nlohmann::json* inner = &value;
  // One step per array; after MAX_JSON_DEPTH steps only the number in the middle is left.
  for (int level = 0; level < MAX_JSON_DEPTH; ++level) inner = &inner->at(0);
  EXPECT_EQ(*inner, 7);
}

TEST(OutsideJson, OrdinaryTextParsesAsBefore) {
  QJsonParseError error;
  const QJsonDocument document = parse_json_document("{\"id\": \"x\", \"n\": [1, 2]}", &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError);
  EXPECT_EQ(document.object().value(QStringLiteral("n")).toArray().size(), 2);
  parse_json_document("{broken", &error);
  EXPECT_NE(error.error, QJsonParseError::NoError);
  // Plain syntax errors must stay distinguishable from a refusal for depth.
  EXPECT_NE(error.error, QJsonParseError::DeepNesting);

  // A byte-order mark is skipped, as the settings file and manifests allow one.
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{\"a\": 1}").at("a"), 1);
  EXPECT_THROW(parse_json("{\"a\": "), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace velmora
