#include "data/field_type.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/any.h"
#include "base/testing/usage_fault.h"
#include "base/usage_fault.h"
#include "json/writer.h"

namespace orvane::data {
namespace {

using base::testing::FaultOf;

struct Member {
  FieldType type;
  const char* item;
};

// Kept in numeric order, with index i holding type number i + 1. The loop below depends on this to
// find a twin in the neighbouring entry.
constexpr Member kMembers[] = {
    {FieldTypeInt8, "int8"},
    {FieldTypeNullableInt8, "*int8"},
    {FieldTypeInt16, "int16"},
    {FieldTypeNullableInt16, "*int16"},
    {FieldTypeInt32, "int32"},
    {FieldTypeNullableInt32, "*int32"},
    {FieldTypeInt64, "int64"},
    {FieldTypeNullableInt64, "*int64"},
    {FieldTypeUint8, "uint8"},
    {FieldTypeNullableUint8, "*uint8"},
    {FieldTypeUint16, "uint16"},
    {FieldTypeNullableUint16, "*uint16"},
    {FieldTypeUint32, "uint32"},
    {FieldTypeNullableUint32, "*uint32"},
    {FieldTypeUint64, "uint64"},
    {FieldTypeNullableUint64, "*uint64"},
    {FieldTypeFloat32, "float32"},
    {FieldTypeNullableFloat32, "*float32"},
    {FieldTypeFloat64, "float64"},
    {FieldTypeNullableFloat64, "*float64"},
    {FieldTypeString, "string"},
    {FieldTypeNullableString, "*string"},
    {FieldTypeBool, "bool"},
    {FieldTypeNullableBool, "*bool"},
    {FieldTypeTime, "time.Time"},
    {FieldTypeNullableTime, "*time.Time"},
    {FieldTypeJSON, "json.RawMessage"},
    {FieldTypeNullableJSON, "*json.RawMessage"},
    {FieldTypeEnum, "enum"},
    {FieldTypeNullableEnum, "*enum"},
};

TEST(FieldType, EveryMemberHasItsStringsTwinsAndClass) {
  for (int i = 0; i < 30; ++i) {
    const Member& m = kMembers[i];
    SCOPED_TRACE(m.item);
    EXPECT_EQ(m.type.value(), i + 1);
    EXPECT_EQ(m.type.ItemTypeString(), m.item);
    EXPECT_EQ(m.type.String(), std::string("[]") + m.item);
    // Table indexes start at 0 and type numbers at 1, so index 1 ("*int8", number 2) is the first
    // nullable one.
    bool nullable = (i + 1) % 2 == 0;
    EXPECT_EQ(m.type.Nullable(), nullable);
    // The conditional also keeps the index in range: the last entry is nullable and never looks at
    // i + 1, and the first is plain and never looks at i - 1 in the next check.
    EXPECT_EQ(m.type.NullableType(), nullable ? m.type : kMembers[i + 1].type);
    EXPECT_EQ(m.type.NonNullableType(), nullable ? kMembers[i - 1].type : m.type);
    EXPECT_EQ(m.type.Numeric(), i + 1 <= 20);
    EXPECT_EQ(m.type.Time(), i + 1 == 25 || i + 1 == 26);
    EXPECT_EQ(m.type.JSON(), i + 1 == 27 || i + 1 == 28);
    EXPECT_EQ(FieldTypeFromItemTypeString(m.item), std::make_pair(m.type, true));
  }
}

TEST(FieldType, ElementFormsMapToTheirMembers) {
  static_assert(FieldTypeOf<int8_t> == FieldTypeInt8);
  static_assert(FieldTypeOf<std::optional<uint64_t>> == FieldTypeNullableUint64);
  static_assert(FieldTypeOf<base::Time> == FieldTypeTime);
  static_assert(FieldTypeOf<std::optional<json::RawMessage>> == FieldTypeNullableJSON);
  static_assert(FieldTypeOf<EnumItemIndex> == FieldTypeEnum);
  static_assert(FieldTypeOf<std::optional<EnumItemIndex>> == FieldTypeNullableEnum);
  static_assert(std::is_same_v<ElementOf<FieldTypeNullableString>, std::optional<std::string>>);
  static_assert(std::is_same_v<ElementOf<FieldTypeUint16>, uint16_t>);
  // Types the host has no column for are not element forms.
  static_assert(!ElementForm<long long>);
  // char is a distinct type from both int8_t and uint8_t, so it finds no specialization of its own
  // and gets the unsupported primary template.
  static_assert(!ElementForm<char>);
  // The std::optional specialization requires a non-nullable inner type, so nesting does not yield
  // a twin of a twin.
  static_assert(!ElementForm<std::optional<std::optional<int8_t>>>);
  static_assert(!ElementForm<base::Any>);
}

TEST(FieldType, ValuesOutsideTheMembers) {
  EXPECT_EQ(FieldTypeUnknown.String(), "invalid/unsupported");
  EXPECT_EQ(FieldType(-3).String(), "invalid/unsupported");
  // Above the range the "[]" prefix is still written, unlike for 0 and -3.
  EXPECT_EQ(FieldType(31).String(), "[]invalid/unsupported type");
  for (FieldType t : {FieldTypeUnknown, FieldType(-1), FieldType(31)}) {
    EXPECT_EQ(t.ItemTypeString(), "invalid/unsupported type");
    EXPECT_FALSE(t.Numeric());
    EXPECT_FALSE(t.Time());
    EXPECT_FALSE(t.JSON());
  }
  // The message embeds String(), so the two spellings for numbers below and above the range show
  // up in the faults too.
  EXPECT_EQ(FaultOf([] { FieldTypeUnknown.NullableType(); }), "unsupported vector ptype: invalid/unsupported");
  EXPECT_EQ(FaultOf([] { FieldType(31).NonNullableType(); }), "unsupported vector ptype: []invalid/unsupported type");
  // Nullable has no range check of its own; the fault comes from the NullableType call inside it.
  EXPECT_EQ(FaultOf([] { FieldType(-1).Nullable(); }), "unsupported vector ptype: invalid/unsupported");
}

TEST(FieldType, FromItemTypeStringAliasesAndMisses) {
  // Misses pair false with FieldTypeNullableString, so the flag alone tells them from a real
  // "*string". Aliases have no starred form, and neither case nor a trailing space is forgiven.
  struct Case {
    const char* text;
    FieldType type;
    bool found;
  } cases[] = {
      {"int", FieldTypeInt64, true},
      {"float", FieldTypeFloat64, true},
      {"double", FieldTypeFloat64, true},
      {"boolean", FieldTypeBool, true},
      {"time", FieldTypeTime, true},
      {"json", FieldTypeJSON, true},
      {"uint", FieldTypeNullableString, false},
      {"*int", FieldTypeNullableString, false},
      {"*float", FieldTypeNullableString, false},
      {"*double", FieldTypeNullableString, false},
      {"*time", FieldTypeNullableString, false},
      {"*json", FieldTypeNullableString, false},
      {"Int8", FieldTypeNullableString, false},
      {"TIME.TIME", FieldTypeNullableString, false},
      {"", FieldTypeNullableString, false},
      {"int8 ", FieldTypeNullableString, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FieldTypeFromItemTypeString(c.text), std::make_pair(c.type, c.found));
  }
}

TEST(FieldType, JSONForm) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  FieldTypeNullableTime.WriteJSON(w);
  FieldTypeInt8.WriteJSON(w);
  // An unknown type is written as its fallback text and raises no fault.
  FieldTypeUnknown.WriteJSON(w);
  w.EndArray();
  EXPECT_EQ(out, R"(["*time.Time","int8","invalid/unsupported type"])");

  // The same object is used for all the reads below, so the check after the failed read relies on
  // the float64 left by the "double" alias.
  FieldType t;
  ASSERT_TRUE(t.UnmarshalJSON(R"("*float64")").ok());
  EXPECT_EQ(t, FieldTypeNullableFloat64);
  ASSERT_TRUE(t.UnmarshalJSON(R"("double")").ok());
  EXPECT_EQ(t, FieldTypeFloat64);

  base::Error err = t.UnmarshalJSON(R"("decimal")");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unmarshalerDecoder: unknown field type: decimal"), std::string::npos) << err.Message();
  EXPECT_EQ(t, FieldTypeFloat64) << "a failed read leaves the value";

  // 19 is the number of float64, but only a JSON string is accepted, so the error comes from the
  // string read and not from the name lookup.
  err = t.UnmarshalJSON("19");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("ReadString"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace orvane::data
