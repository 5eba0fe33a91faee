#include "data/field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/testing/usage_fault.h"
#include "base/usage_fault.h"

namespace orvane::data {
namespace {

using base::testing::FaultOf;

// Runs one set of checks for each type number in the pack. ElementOf turns a number into a C++
// type, so the number has to be a compile-time constant and a run-time loop won't do.
template <int... kTypes>
void CheckNewFieldForEveryForm(std::integer_sequence<int, kTypes...>) {
  // The type number is the lambda's template parameter and can't be deduced from an argument,
  // hence the explicit template operator() in the call at the end.
  auto one = []<int kType>() {
    using E = ElementOf<kType>;
    SCOPED_TRACE(FieldType(kType).String());
    std::vector<E> values(3);
    // The same list goes in as a plain vector and wrapped in an any value, and both fields must
    // pass the same checks.
    auto typed = NewField("f", std::nullopt, values);
    auto dynamic = NewField("f", std::nullopt, base::Any(values));
    for (const Field* f : {typed.get(), dynamic.get()}) {
      EXPECT_EQ(f->Type(), FieldType(kType));
      EXPECT_EQ(f->Len(), 3);
      EXPECT_EQ(f->Capacity(), 3);
      // The type numbers come in pairs, the plain form odd and the nullable form even, and a new
      // type has to keep to this.
      EXPECT_EQ(f->Nullable(), kType % 2 == 0);
      EXPECT_FALSE(f->Labels.has_value());
      EXPECT_EQ(f->Config, nullptr);
    }
    // With no elements to look at, the type has to come from the vector type itself.
    auto empty = NewField("e", std::nullopt, base::Any(std::vector<E>{}));
    EXPECT_EQ(empty->Type(), FieldType(kType));
    EXPECT_EQ(empty->Len(), 0);
    auto fresh = NewFieldFromFieldType(FieldType(kType), 2);
    EXPECT_EQ(fresh->Type(), FieldType(kType));
    EXPECT_EQ(fresh->Len(), 2);
    EXPECT_EQ(fresh->Name, "");
  };
  (one.template operator()<kTypes + 1>(), ...);
}

// The sequence runs from 0 to 29 and the call adds 1, which gives the type numbers 1 to 30.
TEST(NewField, EveryElementFormGivesItsType) { CheckNewFieldForEveryForm(std::make_integer_sequence<int, 30>()); }

TEST(NewField, KeepsACopyOfTheListAndTheLabelsAsGiven) {
  std::vector<std::optional<std::string>> values{"a", std::nullopt};
  auto f = NewField("host", Labels{{"job", "api"}}, values);
  // Changes the source both in place and by growth: a field that still referred to it would show
  // "changed" in row 0 or have three rows.
  values[0] = "changed";
  values.push_back("more");
  EXPECT_EQ(f->Len(), 2);
  EXPECT_EQ(f->At(0).As<std::optional<std::string>>(), "a");
  EXPECT_TRUE(f->NilAt(1));
  ASSERT_TRUE(f->Labels.has_value());
  EXPECT_EQ(f->Labels->at("job"), "api");
  EXPECT_EQ(f->Name, "host");

  auto g = NewField("empty labels", Labels{}, std::vector<bool>{true, false});
  ASSERT_TRUE(g->Labels.has_value()) << "empty is not absent";
  EXPECT_TRUE(g->At(0).As<bool>());
  EXPECT_FALSE(g->At(1).As<bool>());
}

TEST(NewField, UnsupportedValuesAreUsageFaults) {
  // long long and long are distinct C++ types even at equal width, so the first case relies on a
  // platform where int64_t is long. Likewise char is not int8_t, and a list of any values is
  // refused although its element holds an int8_t. The type names are the standard library's full
  // spelling, allocator included, so they depend on the toolchain.
  struct Case {
    const char* name;
    base::Any values;
    const char* fault;
  } cases[] = {
      {"word-size integers", std::vector<long long>{1},
       "field 'x' specified with unsupported type std::vector<long long, std::allocator<long long> >"},
      {"empty list of another type", std::vector<char>{},
       "field 'x' specified with unsupported type std::vector<char, std::allocator<char> >"},
      {"a single element", 1.5, "field 'x' specified with unsupported type double"},
      {"nothing", base::Any(), "field 'x' specified with unsupported type nil"},
      {"any values", std::vector<base::Any>{int8_t{1}},
       "field 'x' specified with unsupported type std::vector<orvane::base::Any, "
       "std::allocator<orvane::base::Any> >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FaultOf([&] { NewField("x", std::nullopt, c.values); }), c.fault);
  }
  EXPECT_EQ(FaultOf([] { NewFieldFromFieldType(FieldTypeUnknown, 1); }), "unsupported FieldType");
  // 31 is one past the last type number.
  EXPECT_EQ(FaultOf([] { NewFieldFromFieldType(FieldType(31), 1); }), "unsupported FieldType");
}

TEST(Field, FieldWithoutVector) {
  // A default field has no vector at all, which differs from a vector with no rows: length and
  // type can still be asked for, but touching rows is a fault that names the field.
  Field f;
  f.Name = "bare";
  EXPECT_EQ(f.Len(), 0);
  EXPECT_EQ(f.Type(), FieldTypeUnknown);
  EXPECT_FALSE(f.HasVector());
  EXPECT_EQ(FaultOf([&] { f.At(0); }), "field 'bare' has no vector");
  EXPECT_EQ(FaultOf([&] { f.Append(1.0); }), "field 'bare' has no vector");
  EXPECT_EQ(FaultOf([&] { f.Values<double>(); }), "field 'bare' has no vector");
}

// Times convert to whole milliseconds since 1970: 1500000 ns is 1.5 ms and gives 1, and its
// negative gives -1 because the fraction is cut off, not rounded down. The zero instant, year 1,
// lies 62135596800 seconds before 1970, hence the large negative number.
TEST(Field, FloatAtConvertsEveryConvertibleType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The two expectations part on null rows: FloatAt has to give some number, NaN or for a bool 0,
  // while NullableFloatAt gives an empty optional.
  struct Case {
    const char* name;
    std::unique_ptr<Field> field;
    double want;  // NaN compares by isnan
    std::optional<double> want_nullable;
  };
  // 2^53 + 1 lies halfway between two doubles and goes to the even one, 9007199254740992. The
  // largest uint64_t rounds up to 2^64. A float is widened exactly, so the expected value is
  // double(0.1f) and not 0.1. The hex text 0x1.8p1 is 1.5 times 2, which is 3.
  Case cases[] = {
      {"int8", NewField("", std::nullopt, std::vector<int8_t>{-5}), -5, -5},
      {"uint16", NewField("", std::nullopt, std::vector<uint16_t>{65535}), 65535, 65535},
      {"int64 rounds to nearest", NewField("", std::nullopt, std::vector<int64_t>{(int64_t{1} << 53) + 1}),
       9007199254740992.0, 9007199254740992.0},
      {"uint64 max", NewField("", std::nullopt, std::vector<uint64_t>{UINT64_MAX}), 18446744073709551616.0,
       18446744073709551616.0},
      {"float32", NewField("", std::nullopt, std::vector<float>{0.1f}), double(0.1f), double(0.1f)},
      {"null float64", NewField("", std::nullopt, std::vector<std::optional<double>>{std::nullopt}), nan, std::nullopt},
      {"null int32", NewField("", std::nullopt, std::vector<std::optional<int32_t>>{std::nullopt}), nan, std::nullopt},
      {"float64 NaN value", NewField("", std::nullopt, std::vector<double>{nan}), nan, nan},
      {"text number", NewField("", std::nullopt, std::vector<std::string>{"-1.5e3"}), -1500, -1500},
      {"text Inf", NewField("", std::nullopt, std::vector<std::string>{"+Inf"}), inf, inf},
      {"text NaN", NewField("", std::nullopt, std::vector<std::string>{"NaN"}), nan, nan},
      {"text hex", NewField("", std::nullopt, std::vector<std::string>{"0x1.8p1"}), 3, 3},
      {"text underflow", NewField("", std::nullopt, std::vector<std::string>{"1e-400"}), 0, 0},
      {"null text", NewField("", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt}), nan,
       std::nullopt},
      {"bool true", NewField("", std::nullopt, std::vector<bool>{true}), 1, 1},
      {"null bool is 0, not NaN", NewField("", std::nullopt, std::vector<std::optional<bool>>{std::nullopt}), 0,
       std::nullopt},
      {"time", NewField("", std::nullopt, std::vector<base::Time>{base::Time::UnixNano(1500000)}), 1, 1},
      {"time before 1970 truncates towards zero",
       NewField("", std::nullopt, std::vector<base::Time>{base::Time::UnixNano(-1500000)}), -1, -1},
      {"zero instant", NewField("", std::nullopt, std::vector<std::optional<base::Time>>{base::Time()}),
       -62135596800000.0, -62135596800000.0},
      {"null time", NewField("", std::nullopt, std::vector<std::optional<base::Time>>{std::nullopt}), nan,
       std::nullopt},
  };
  // NaN doesn't equal itself, so two NaNs are matched first. Other values are compared without a
  // tolerance, because the expected numbers are exact.
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> got = c.field->FloatAt(0);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(same(*got, c.want)) << *got;
    base::Result<std::optional<double>> n = c.field->NullableFloatAt(0);
    ASSERT_TRUE(n.ok());
    // Stops the test on a mismatch, so the dereferences below are reached only when both sides
    // hold a value. A stored NaN counts as present, although FloatAt gives NaN for a null as well.
    ASSERT_EQ(n->has_value(), c.want_nullable.has_value());
    if (n->has_value()) {
      EXPECT_TRUE(same(**n, *c.want_nullable)) << **n;
    }
  }
}

TEST(Field, FloatAtErrors) {
  struct Case {
    const char* name;
    std::unique_ptr<Field> field;
    const char* error;
  };
  // The whole text has to be a number. 0x10 fails because a hex float needs a p exponent. An empty
  // text is a present value and so an error, unlike a null one. 1e400 overflows and fails, while
  // 1e-400 in the table above quietly becomes 0. In the type names, * marks the nullable form.
  Case cases[] = {
      {"text", NewField("", std::nullopt, std::vector<std::string>{"abc"}), "parsing \"abc\": invalid syntax"},
      {"empty text", NewField("", std::nullopt, std::vector<std::optional<std::string>>{""}),
       "parsing \"\": invalid syntax"},
      {"two signs", NewField("", std::nullopt, std::vector<std::string>{"+-1"}), "parsing \"+-1\": invalid syntax"},
      {"trailing bytes", NewField("", std::nullopt, std::vector<std::string>{"1.5x"}),
       "parsing \"1.5x\": invalid syntax"},
      {"hex without exponent", NewField("", std::nullopt, std::vector<std::string>{"0x10"}),
       "parsing \"0x10\": invalid syntax"},
      {"overflow", NewField("", std::nullopt, std::vector<std::string>{"1e400"}),
       "parsing \"1e400\": value out of range"},
      {"json", NewField("", std::nullopt, std::vector<json::RawMessage>{{"1"}}),
       "unsupported field type []json.RawMessage"},
      {"nullable enum", NewField("", std::nullopt, std::vector<std::optional<EnumItemIndex>>{EnumItemIndex{1}}),
       "unsupported field type []*enum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<double> got = c.field->FloatAt(0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
    base::Result<std::optional<double>> n = c.field->NullableFloatAt(0);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Message(), c.error);
  }
  auto f = NewField("", std::nullopt, std::vector<json::RawMessage>{});
  // The index is checked before the type: a JSON field can't be converted at all, yet an empty one
  // reports the bad index as a fault and not the unsupported type as an error.
  EXPECT_EQ(FaultOf([&] { (void)f->FloatAt(0); }), "index out of range [0] with length 0");
  auto g = NewField("", std::nullopt, std::vector<double>{1});
  EXPECT_EQ(FaultOf([&] { (void)g->FloatAt(1); }), "index out of range [1] with length 1");
}

TEST(Field, AppendAllCopiesTheRowsOfAFieldOfTheSameType) {
  auto f = NewField("a", std::nullopt, std::vector<std::optional<std::string>>{"x"});
  auto other = NewField("b", std::nullopt, std::vector<std::optional<std::string>>{"y", std::nullopt});
  f->AppendAll(other.get());
  ASSERT_EQ(f->Len(), 3);
  EXPECT_EQ(f->At(1).As<std::optional<std::string>>(), "y");
  EXPECT_TRUE(f->NilAt(2));
  other->Set(0, std::optional<std::string>("changed"));
  EXPECT_EQ(f->At(1).As<std::optional<std::string>>(), "y") << "the rows are copies";

  // Absent, vectorless and empty sources change nothing, even when their type differs.
  Field bare;
  auto empty_ints = NewField("c", std::nullopt, std::vector<int8_t>{});
  f->AppendAll(nullptr);
  f->AppendAll(bare);
  f->AppendAll(*empty_ints);
  EXPECT_EQ(f->Len(), 3);

  // A single row is enough to make the differing type a fault. The message names the source type
  // first, then the target.
  auto ints = NewField("d", std::nullopt, std::vector<int8_t>{1});
  EXPECT_EQ(FaultOf([&] { f->AppendAll(*ints); }), "AppendAll: rows of a []int8 vector given to a []*string vector");
}

TEST(Field, CopiesAreDeep) {
  auto f = NewField("a", Labels{{"k", "v"}}, std::vector<double>{1, 2});
  f->SetConfig(std::make_shared<FieldConfig>());
  // The copy gets its own rows and labels but only another reference to the config, so a change
  // made through either field's Config is seen by both.
  Field copy = *f;
  f->Set(0, 9.0);
  f->Labels->emplace("k2", "v2");
  EXPECT_EQ(copy.At(0).As<double>(), 1.0);
  EXPECT_EQ(copy.Labels->size(), 1u);
  EXPECT_EQ(copy.Config, f->Config) << "the config is a shared reference";
  EXPECT_EQ(copy.Type(), FieldTypeFloat64);
}

TEST(Field, TypedAccessChecksTheElementFormOnce) {
  auto f = NewField("v", std::nullopt, std::vector<double>{1, 2});
  f->Append(3.0);  // typed overload
  f->Append(base::Any(4.0));
  f->Set(0, 0.5);
  std::span<const double> xs = f->Values<double>();
  EXPECT_EQ(std::vector<double>(xs.begin(), xs.end()), (std::vector<double>{0.5, 2, 3, 4}));
  // The write reaches the field's own storage, as the next line shows. Such a span must be fetched
  // again after an Append, which may move the rows.
  f->MutableValues<double>()[1] = 7;
  EXPECT_EQ(f->At(1).As<double>(), 7.0);

  // The element form has to match exactly: a double field is neither narrowed to float nor wrapped
  // in an optional.
  EXPECT_EQ(FaultOf([&] { f->Values<float>(); }), "field 'v' of type []float64 accessed as []float32");
  EXPECT_EQ(FaultOf([&] { f->Append(std::optional<double>(1)); }),
            "field 'v' of type []float64 accessed as []*float64");
  EXPECT_EQ(FaultOf([&] { f->Set(9, 1.0); }), "index out of range [9] with length 4");
  // None of the three faults above changed the field, which still has the two first rows and the
  // two appended ones.
  EXPECT_EQ(f->Len(), 4);

  auto n = NewFieldFromFieldType(FieldTypeNullableInt16, 0);
  n->Append(std::optional<int16_t>(5));
  n->Append(std::optional<int16_t>());
  int64_t sum = 0, nulls = 0;
  // The lambda is compiled for each element form the visitor may pass, so the arithmetic must sit
  // behind if constexpr to keep it away from forms such as text. At run time only the branch for
  // the field's real form should run, and reaching the other one fails the test.
  VisitValues(*n, [&](auto values) {
    using E = typename decltype(values)::value_type;
    if constexpr (std::is_same_v<E, std::optional<int16_t>>) {
      for (const auto& v : values) {
        // An empty optional is a null row, so the rows 5 and null give a sum of 5 and a count of
        // 1.
        if (v) {
          sum += *v;
        } else {
          ++nulls;
        }
      }
    } else {
      ADD_FAILURE() << "visited the wrong form";
    }
  });
  EXPECT_EQ(sum, 5);
  EXPECT_EQ(nulls, 1);
}

}  // namespace
}  // namespace orvane::data
