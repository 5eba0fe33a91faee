#include "data/vector.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/testing/usage_fault.h"
#include "base/usage_fault.h"

namespace orvane::data {
namespace {

using base::testing::FaultOf;

using OptString = std::optional<std::string>;

// A text column "a", "b", "c" with no spare capacity, and its nullable twin with a null middle row.
std::unique_ptr<vector> Texts() {
  const std::vector<std::string> rows{"a", "b", "c"};
  // The span constructor copies the rows with a capacity of 3, so the next insertion has to
  // reallocate. Building the column with Append would leave a capacity of 8.
  return std::make_unique<stringVector>(ColumnArray<std::string>(std::span<const std::string>(rows)));
}
std::unique_ptr<vector> NullableTexts() {
  // Starting from no rows, the first Append raises the capacity to 8, so this column has spare
  // room, unlike Texts.
  auto v = NewVector(FieldTypeNullableString, 0);
  v->Append(OptString("a"));
  v->Append(base::Null{});
  v->Append(OptString("c"));
  return v;
}

// Works for text columns only, plain or nullable, because ConcreteAt gives a std::string for both.
// The marker keeps a null apart from an empty string.
std::vector<std::string> Rows(const vector& v) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < v.Len(); ++i) {
    auto [value, ok] = v.ConcreteAt(i);
    out.push_back(ok ? value.As<std::string>() : "<null>");
  }
  return out;
}

TEST(Vector, ElementsMustHaveTheExactType) {
  // Both columns have one row, so index 0 is valid and only the type of the value can cause the
  // fault.
  auto ints = NewVector(FieldTypeInt32, 1);
  auto nullable = NewVector(FieldTypeNullableFloat64, 1);
  // The expected texts hold demangled C++ names, so int64_t appears as "long", as it does on
  // 64-bit Linux.
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* fault;
  } cases[] = {
      {"int64 into int32", [&] { ints->Set(0, int64_t{1}); },
       "Set: value of type long given to a []int32 vector, which takes int"},
      {"nullable into plain", [&] { ints->Append(std::optional<int32_t>(1)); },
       "Append: value of type std::optional<int> given to a []int32 vector, which takes int"},
      {"null into plain", [&] { ints->Append(base::Null{}); },
       "Append: value of type orvane::base::Null given to a []int32 vector, which takes int"},
      {"plain into nullable Set", [&] { nullable->Set(0, 1.5); },
       "Set: value of type double given to a []*float64 vector, which takes std::optional<double> "
       "or a null"},
      {"float into nullable float64", [&] { nullable->Insert(0, std::optional<float>(1)); },
       "Insert: value of type std::optional<float> given to a []*float64 vector, which takes "
       "std::optional<double> or a null"},
      {"nullable into SetConcrete", [&] { nullable->SetConcrete(0, std::optional<double>(1)); },
       "SetConcrete: value of type std::optional<double> given to a []*float64 vector, which "
       "takes double"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FaultOf(c.op), c.fault);
  }
  // One Set and two Appends were refused, so the single zero row must be all there is.
  EXPECT_EQ(ints->Len(), 1);
  EXPECT_EQ(ints->At(0).As<int32_t>(), 0);
  EXPECT_TRUE(nullable->NilAt(0)) << "row 0 is still null";
}

TEST(Vector, IndexesAreBoundsChecked) {
  auto v = Texts();
  auto n = NullableTexts();
  // With three rows, 3 is the first index past the end and -1 the first before the start.
  const std::string fault3 = "index out of range [3] with length 3";
  const std::string fault_neg = "index out of range [-1] with length 3";
  EXPECT_EQ(FaultOf([&] { v->At(3); }), fault3);
  EXPECT_EQ(FaultOf([&] { v->At(-1); }), fault_neg);
  EXPECT_EQ(FaultOf([&] { v->CopyAt(3); }), fault3);
  EXPECT_EQ(FaultOf([&] { v->ConcreteAt(3); }), fault3);
  EXPECT_EQ(FaultOf([&] { v->Set(3, std::string("x")); }), fault3);
  EXPECT_EQ(FaultOf([&] { v->SetConcrete(-1, std::string("x")); }), fault_neg);
  EXPECT_EQ(FaultOf([&] { v->Delete(3); }), fault3);
  EXPECT_EQ(FaultOf([&] { v->PointerAt(3); }), fault3);
  // Index 3 is not tried with Insert, because there it equals the length and appends.
  EXPECT_EQ(FaultOf([&] { v->Insert(-1, std::string("x")); }), fault_neg);
  // Uses the nullable column, since NilAt checks its index only there.
  EXPECT_EQ(FaultOf([&] { n->NilAt(3); }), fault3);
  EXPECT_EQ(FaultOf([&] { n->Set(-1, base::Null{}); }), fault_neg);
  // Plain columns are never null, whatever the index.
  EXPECT_FALSE(v->NilAt(3));
  EXPECT_FALSE(v->NilAt(-7));
  EXPECT_EQ(Rows(*v), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Vector, InsertShiftsAppendsAtLengthAndRefusesBeyond) {
  for (bool spare : {false, true}) {  // the in-place and the reallocating path
    SCOPED_TRACE(spare ? "with spare capacity" : "full");
    auto v = Texts();
    // Capacity becomes 3 + 4 = 7, enough for all three insertions to stay in place. In the full
    // case the first one reallocates to 8, the minimum capacity, as doubling 3 gives only 6.
    if (spare) v->Grow(4);
    v->Insert(1, std::string("x"));
    EXPECT_EQ(Rows(*v), (std::vector<std::string>{"a", "x", "b", "c"}));
    v->Insert(0, std::string("first"));
    // A position equal to the length takes the PushBack branch of ColumnArray::Insert.
    v->Insert(v->Len(), std::string("last"));
    EXPECT_EQ(Rows(*v), (std::vector<std::string>{"first", "a", "x", "b", "c", "last"}));
  }

  auto v = Texts();
  int64_t cap = v->Cap();
  // 4 is the first position refused, as 3 would append.
  EXPECT_EQ(FaultOf([&] { v->Insert(4, std::string("x")); }),
            "Invalid index; vector length should be greater or equal to that index");
  // The expected text is the libstdc++ spelling of std::string, so this check depends on that
  // library.
  EXPECT_EQ(FaultOf([&] { v->Insert(1, int64_t{1}); }),
            "Insert: value of type long given to a []string vector, which takes "
            "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
  EXPECT_EQ(Rows(*v), (std::vector<std::string>{"a", "b", "c"})) << "a failed Insert changes nothing";
  // The capacity was 3 with no room left, so a reallocation before the checks would show up here.
  EXPECT_EQ(v->Cap(), cap);

  auto n = NullableTexts();
  // An empty Any and std::nullopt are both accepted as null by a nullable column.
  n->Insert(0, base::Any());
  n->Insert(1, std::nullopt);
  EXPECT_EQ(Rows(*n), (std::vector<std::string>{"<null>", "<null>", "a", "<null>", "c"}));
}

TEST(Vector, DeleteShiftsTheRowsAfter) {
  auto v = Texts();
  v->Delete(0);
  EXPECT_EQ(Rows(*v), (std::vector<std::string>{"b", "c"}));
  // Index 1 is now the last row, so nothing has to shift.
  v->Delete(1);
  EXPECT_EQ(Rows(*v), (std::vector<std::string>{"b"}));
  auto n = NullableTexts();
  // Here a non-null row moves into the slot of a null one, so the shift must carry the null state
  // as well as the text.
  n->Delete(1);
  EXPECT_EQ(Rows(*n), (std::vector<std::string>{"a", "c"}));
}

TEST(Vector, ExtendAddsZeroOrNullRows) {
  auto n = NewVector(FieldTypeNullableFloat64, 0);
  n->Extend(3);
  ASSERT_EQ(n->Len(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(n->NilAt(i));

  auto s = NewVector(FieldTypeString, 1);
  s->Set(0, std::string("keep"));
  // Four rows exceed the capacity of 1, so "keep" must survive a move to a new block.
  s->Extend(3);
  EXPECT_EQ(Rows(*s), (std::vector<std::string>{"keep", "", "", ""}));

  // NewVector fills its rows through Extend, so creating a vector is enough to see the zero value
  // of each type.
  auto t = NewVector(FieldTypeTime, 1);
  EXPECT_TRUE(t->At(0).As<base::Time>().IsZero());
  auto j = NewVector(FieldTypeJSON, 1);
  EXPECT_TRUE(j->At(0).As<json::RawMessage>().empty());
  auto e = NewVector(FieldTypeEnum, 1);
  EXPECT_EQ(e->At(0).As<EnumItemIndex>(), EnumItemIndex{0});
  auto b = NewVector(FieldTypeBool, 2);
  EXPECT_FALSE(b->At(1).As<bool>());

  s->Extend(0);
  EXPECT_EQ(s->Len(), 4);
  EXPECT_EQ(FaultOf([&] { s->Extend(-1); }), "Extend: negative row count -1");
  EXPECT_EQ(s->Len(), 4);
  // The count exceeds MaxSize for strings, so AppendDefault throws before it computes a capacity
  // or allocates.
  EXPECT_NE(FaultOf([&] { s->Extend(INT64_MAX); }), "no fault") << "no attempt to allocate forever";
}

TEST(Vector, GrowReservesExactlyAndAppendsThenStayInPlace) {
  auto v = NewVector(FieldTypeFloat64, 5);
  v->Grow(0);
  // Grow ignores a negative count, whereas Extend faults on one.
  v->Grow(-4);
  EXPECT_EQ(v->Cap(), 5);
  v->Grow(10);
  // 5 rows plus 10 requested gives exactly 15.
  EXPECT_EQ(v->Cap(), 15);
  EXPECT_EQ(v->Len(), 5) << "Grow changes no rows";
  // 5 + 3 = 8 rows fit in the capacity of 15, and Reserve never shrinks.
  v->Grow(3);  // fits already
  EXPECT_EQ(v->Cap(), 15);

  double* first = v->PointerAt(0).As<double*>();
  // Ten appends fill the column to exactly 15; an eleventh would reallocate and make `first`
  // dangle.
  for (int i = 0; i < 10; ++i) v->Append(double(i));
  EXPECT_EQ(v->Cap(), 15);
  EXPECT_EQ(v->PointerAt(0).As<double*>(), first) << "no reallocation after Grow";
  EXPECT_NE(FaultOf([&] { v->Grow(INT64_MAX); }), "no fault");

  v->Clear();
  EXPECT_EQ(v->Len(), 0);
  EXPECT_EQ(v->Cap(), 15) << "Clear keeps the capacity";
}

TEST(Vector, NullableRowsReadAsNullAndZero) {
  auto n = NewVector(FieldTypeNullableFloat64, 1);
  auto [value, ok] = n->ConcreteAt(0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(value.As<double>(), 0.0);
  EXPECT_EQ(n->CopyAt(0).As<std::optional<double>>(), std::nullopt);
  EXPECT_EQ(n->At(0).As<std::optional<double>>(), std::nullopt);
  EXPECT_TRUE(n->NilAt(0));

  // SetConcrete takes a bare double even though the column is nullable; Set would refuse it.
  n->SetConcrete(0, 2.5);
  EXPECT_FALSE(n->NilAt(0));
  EXPECT_EQ(n->At(0).As<std::optional<double>>(), 2.5);
  auto [v2, ok2] = n->ConcreteAt(0);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(v2.As<double>(), 2.5);

  // The first three forms are recognised by IsNull, the last by its exact optional type.
  for (base::Any null :
       {base::Any(), base::Any(base::Null{}), base::Any(std::nullopt), base::Any(std::optional<double>())}) {
    // Makes the row non-null in each round, so a null left by the previous round cannot pass the
    // check.
    n->Set(0, std::optional<double>(9));
    n->Set(0, null);
    EXPECT_TRUE(n->NilAt(0)) << null.TypeName();
  }
}

TEST(Vector, CopyAtIsIsolatedFromLaterChangesThroughPointerAt) {
  auto n = NullableTexts();
  base::Any copy = n->CopyAt(0);
  base::Any at = n->At(0);
  // The pointer stays valid because nothing below grows or shrinks the column.
  auto* slot = n->PointerAt(0).As<std::optional<std::string>*>();
  *slot = "changed";
  EXPECT_EQ(n->At(0).As<OptString>(), "changed") << "PointerAt reaches the row";
  EXPECT_EQ(copy.As<OptString>(), "a");
  EXPECT_EQ(at.As<OptString>(), "a");

  auto v = Texts();
  base::Any plain = v->CopyAt(2);
  *v->PointerAt(2).As<std::string*>() = "z";
  EXPECT_EQ(plain.As<std::string>(), "c");
  EXPECT_EQ(v->At(2).As<std::string>(), "z");

  auto b = NewVector(FieldTypeBool, 1);
  *b->PointerAt(0).As<bool*>() = true;  // bool rows have a slot of their own, too
  EXPECT_TRUE(b->At(0).As<bool>());
}

TEST(Vector, CloneAndAppendVectorCopyDeeply) {
  auto n = NullableTexts();
  auto c = n->Clone();
  // Changes the original after cloning; a shared block would show "x" in the clone.
  n->Set(0, OptString("x"));
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"a", "<null>", "c"}));
  EXPECT_EQ(c->Type(), FieldTypeNullableString);

  // A clone has no spare capacity, so going from 3 rows to 6 is certain to reallocate.
  c->AppendVector(*c);  // from itself: the source must survive the reallocation
  EXPECT_EQ(Rows(*c), (std::vector<std::string>{"a", "<null>", "c", "a", "<null>", "c"}));
  // Even a plain column of the same T is refused by its nullable twin; rows are not converted.
  auto other = NewVector(FieldTypeString, 1);
  EXPECT_EQ(FaultOf([&] { c->AppendVector(*other); }),
            "AppendAll: rows of a []string vector given to a []*string vector");
}

TEST(ColumnArray, LargeColumnsGrowCopyAndFreeAcrossTheHugePageThreshold) {
  // Capacities on both sides of the threshold take different allocation paths; the sanitizers
  // catch a block freed through the other one.
  const size_t large = internal::kLargeColumnBytes / sizeof(std::optional<double>) + 1;
  // Where an optional double takes 16 bytes, 262,144 elements make 4 MiB and `large` is 262,145.
  // Doubling from 8, the array passes through 131,072 elements (2 MiB, ordinary path) and 262,144
  // (large path) and ends at 524,288.
  ColumnArray<std::optional<double>> a;
  for (size_t i = 0; i < large + 10; ++i) a.PushBack(static_cast<double>(i));
  EXPECT_GE(a.capacity() * sizeof(std::optional<double>), internal::kLargeColumnBytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % (size_t{2} << 20), 0u);
  // The copy's capacity equals its size, which is still above the threshold, so it too uses the
  // large path.
  ColumnArray<std::optional<double>> copy = a;
  a.Insert(0, std::nullopt);
  // After the insertion, index 1 holds the old first row, 0.0. Erasing it leaves the null followed
  // by the old second row, 1.0.
  a.Erase(1);
  EXPECT_EQ(a[0], std::nullopt);
  EXPECT_EQ(a[1], 1.0);
  EXPECT_EQ(copy[large + 9], static_cast<double>(large + 9));
  // Three elements bring the copy back to the ordinary path, so blocks of both kinds are freed
  // when the test ends.
  ColumnArray<std::optional<double>> small(copy.span().first(3));
  EXPECT_EQ(small.capacity(), 3u);
}

TEST(ColumnArray, PushingAnOwnElementAtFullCapacityCopiesItFirst) {
  ColumnArray<std::string> a;
  // The first push sets the capacity to 8, and the loop below fills it, so the last push has to
  // grow.
  a.PushBack(std::string(100, 'x'));  // long enough to live on the heap
  while (a.size() < a.capacity()) a.PushBack(a[0]);
  a.PushBack(a[0]);  // reallocates while reading a[0]
  // Without the early copy, the text would be read from a block already moved from and freed.
  EXPECT_EQ(a[a.size() - 1], std::string(100, 'x'));
}

}  // namespace
}  // namespace orvane::data
