#include "data/frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/testing/usage_fault.h"
#include "base/usage_fault.h"

namespace orvane::data {
namespace {

using base::testing::FaultOf;

using OptDouble = std::optional<double>;

// time, nullable value, text: two rows.
std::shared_ptr<Frame> Sample() {
  // Later tests rely on this layout: the null sits in field 1 at row 1, and field 2 is the only
  // one with labels.
  auto frame = NewFrame(
      "sample",
      NewField("time", std::nullopt, std::vector<base::Time>{base::Time::UnixMilli(1), base::Time::UnixMilli(2)}),
      NewField("value", std::nullopt, std::vector<OptDouble>{1.5, std::nullopt}),
      NewField("host", Labels{{"job", "api"}}, std::vector<std::string>{"a", "b"}));
  frame->SetRefID("A");
  return frame;
}

// Hands out a unique_ptr because a frame owns its fields; a column cannot be shared between two
// frames.
std::unique_ptr<Field> Floats(int64_t n) { return NewFieldFromFieldType(FieldTypeFloat64, n); }

// A null error marks a case that must succeed. Lengths are compared with field 0, so 3, 3, 2 names
// fields 0 and 2. In the absent-field case index 1 is reported before the differing length at
// index 2 is, and a field without a vector gives the same message as a missing one.
TEST(Frame, RowLenChecksEveryField) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Frame>()> make;
    int64_t rows;
    const char* error;
  } cases[] = {
      {"no fields", [] { return NewFrame("f"); }, 0, nullptr},
      {"equal lengths", [] { return NewFrame("f", Floats(3), Floats(3)); }, 3, nullptr},
      {"fields without rows", [] { return NewFrame("f", Floats(0), Floats(0)); }, 0, nullptr},
      {"different lengths", [] { return NewFrame("f", Floats(3), Floats(3), Floats(2)); }, 0,
       "frame has different field lengths, field 0 is len 3 but field 2 is len 2"},
      {"absent field", [] { return NewFrame("f", Floats(1), std::unique_ptr<Field>(), Floats(5)); }, 0,
       "frame's field at index 1 is nil"},
      {"absent first field", [] { return NewFrame("f", std::unique_ptr<Field>()); }, 0,
       "frame's field at index 0 is nil"},
      {"field without vector", [] { return NewFrame("f", Floats(1), std::make_unique<Field>()); }, 0,
       "frame's field at index 1 is nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<int64_t> got = c.make()->RowLen();
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.rows);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Rows gives 0 where RowLen would fail, and 4 for columns of 4 and 1. It is no bound for loops
// over the other fields unless the lengths are known to agree.
TEST(Frame, RowsLooksOnlyAtTheFirstField) {
  EXPECT_EQ(NewFrame("f")->Rows(), 0);
  EXPECT_EQ(NewFrame("f", std::unique_ptr<Field>(), Floats(2))->Rows(), 0);
  EXPECT_EQ(NewFrame("f", std::make_unique<Field>())->Rows(), 0);
  EXPECT_EQ(NewFrame("f", Floats(4), Floats(1))->Rows(), 4);
}

TEST(Frame, RowOperationsGoFieldByField) {
  auto f = Sample();
  f->AppendRow(base::Time::UnixMilli(3), OptDouble(2.5), "c");
  // base::Null{} stores a null in the nullable column. Inserting at 0 shifts the rest down, so the
  // times are now 0, 1, 2, 3 and the next call overwrites the row with time 1.
  f->InsertRow(0, base::Time::UnixMilli(0), base::Null{}, std::string("z"));
  f->SetRow(1, base::Time::UnixMilli(10), OptDouble(9), "y");
  ASSERT_EQ(*f->RowLen(), 4);
  std::vector<base::Any> row = f->RowCopy(1);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0].As<base::Time>().UnixMilli(), 10);
  EXPECT_EQ(row[1].As<OptDouble>(), 9.0);
  EXPECT_EQ(row[2].As<std::string>(), "y");
  EXPECT_EQ(f->RowCopy(0)[1].As<OptDouble>(), std::nullopt) << "a null row copies as a typed null";

  // Removes the row just set, leaving hosts z, b, c, so row 1 is "b" again.
  f->DeleteRow(1);
  EXPECT_EQ(*f->RowLen(), 3);
  EXPECT_EQ(f->At(2, 1).As<std::string>(), "b");

  // New rows hold each type's zero value: row 4, the last of five, is null in the nullable column
  // and empty in the text column.
  f->Extend(2);
  EXPECT_EQ(*f->RowLen(), 5);
  EXPECT_TRUE(f->NilAt(1, 4));
  EXPECT_EQ(f->At(2, 4).As<std::string>(), "");
}

TEST(Frame, RowOperationsWithTheWrongNumberOfValues) {
  auto f = NewFrame("f", Floats(1), Floats(1));
  // Too few values raise no fault: fields beyond the last value stay as they are. The frame is
  // then ragged, 2 against 1, which RowLen reports later.
  f->AppendRow(1.0);
  EXPECT_EQ(f->Fields[0]->Len(), 2);
  EXPECT_EQ(f->Fields[1]->Len(), 1);
  EXPECT_EQ(f->RowLen().error().Message(), "frame has different field lengths, field 0 is len 2 but field 1 is len 1");

  auto g = NewFrame("g", Floats(0), Floats(0));
  // Values are stored as the fields are walked, so both columns have grown before index 2 turns
  // out not to exist.
  EXPECT_EQ(FaultOf([&] { g->AppendRow(1.0, 2.0, 3.0); }), "index out of range [2] with length 2");
  EXPECT_EQ(g->Fields[0]->Len(), 1) << "the fields before the surplus value were extended";
  EXPECT_EQ(g->Fields[1]->Len(), 1);
  // The first column takes its value before the second refuses the integer, leaving lengths 2 and
  // 1. Nothing is rolled back, so code that catches such a fault must expect a ragged frame. The
  // message says "long" where that is the type behind int64_t, as on 64-bit Linux.
  EXPECT_EQ(FaultOf([&] { g->AppendRow(1.0, int64_t{2}); }),
            "Append: value of type long given to a []float64 vector, which takes double");
  EXPECT_EQ(g->Fields[0]->Len(), 2) << "a row that fails part-way keeps the earlier changes";

  auto h = NewFrame("h", Floats(1), std::unique_ptr<Field>());
  EXPECT_EQ(FaultOf([&] { h->AppendRow(1.0, 2.0); }), "frame's field at index 1 is nil");
}

TEST(Frame, CellOperationsCheckTheFieldIndex) {
  auto f = Sample();
  EXPECT_EQ(f->At(1, 0).As<OptDouble>(), 1.5);
  EXPECT_EQ(f->CopyAt(2, 1).As<std::string>(), "b");
  // The second part of the pair tells whether there is a value; it is false for the null at row 1.
  EXPECT_FALSE(f->ConcreteAt(1, 1).second);
  // Set takes the column's own element type, an optional here, while SetConcrete takes the plain
  // double for the same nullable column.
  f->Set(1, 1, OptDouble(4));
  f->SetConcrete(1, 0, 3.0);
  EXPECT_EQ(*f->FloatAt(1, 1), 4.0);
  EXPECT_EQ(*f->FloatAt(1, 0), 3.0);
  // A time reads as a float in milliseconds since the epoch, so UnixMilli(2) gives 2.0.
  EXPECT_EQ(*f->FloatAt(0, 1), 2.0);
  EXPECT_EQ(FaultOf([&] { f->At(3, 0); }), "index out of range [3] with length 3");
  EXPECT_EQ(FaultOf([&] { f->Set(-1, 0, 1.0); }), "index out of range [-1] with length 3");
}

TEST(Frame, CapacityAndClear) {
  auto f = NewFrame("f", Floats(2), std::unique_ptr<Field>(), std::make_unique<Field>(),
                    NewFieldFromFieldType(FieldTypeNullableString, 2));
  f->SetRowCapacity(100);  // skips the absent and the vectorless field
  // 2 existing rows plus 100 make 102: the argument is room for further rows, not a total.
  EXPECT_EQ(f->Fields[0]->Capacity(), 102);
  EXPECT_EQ(f->Fields[3]->Capacity(), 102);
  f->Fields[0]->SetConfig(std::make_shared<FieldConfig>());
  f->Clear();
  EXPECT_EQ(f->Fields[0]->Len(), 0);
  EXPECT_EQ(f->Fields[3]->Len(), 0);
  // The storage survives Clear, so the frame can be refilled up to 102 rows without growing.
  EXPECT_EQ(f->Fields[0]->Capacity(), 102);
  EXPECT_NE(f->Fields[0]->Config, nullptr) << "Clear keeps the fields' configuration";
  EXPECT_EQ(f->Fields.size(), 4u);
}

TEST(Frame, FindingFields) {
  auto f = Sample();
  f->Fields.push_back(NewField("Host", std::nullopt, std::vector<std::string>{"x", "y"}));
  f->Fields.push_back(NewField("host", std::nullopt, std::vector<bool>{true, false}));
  // Fields 2, 3 and 4 are now "host", "Host" and "host". The returned pointer is borrowed; the
  // frame keeps ownership.
  auto [field, index] = f->FieldByName("host");
  EXPECT_EQ(index, 2) << "the first exact match";
  EXPECT_EQ(field, f->Fields[2].get());
  // A miss gives a null pointer and -1, so test one of them before using the index. The cast gives
  // make_pair the type that FieldByName returns.
  EXPECT_EQ(f->FieldByName("HOST"), std::make_pair(static_cast<Field*>(nullptr), -1));

  EXPECT_EQ(f->TypeIndices({FieldTypeString, FieldTypeBool}), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(f->TypeIndices({FieldTypeNullableFloat64}), (std::vector<int>{1}));
  EXPECT_TRUE(f->TypeIndices({FieldTypeInt8}).empty());
  EXPECT_TRUE(NewFrame("empty")->TypeIndices({FieldTypeInt8}).empty());
}

TEST(Frame, SetFieldNamesNeedsOneNamePerField) {
  auto f = Sample();
  // The count is checked before the first name is assigned, which is why field 0 is still "time"
  // afterwards.
  base::Error err = f->SetFieldNames({"a", "b"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "can not set field names, number of names 2 does not match frame field length 3");
  EXPECT_EQ(f->Fields[0]->Name, "time") << "nothing changes";
  ASSERT_FALSE(f->SetFieldNames({"a", "b", "c"}));
  EXPECT_EQ(f->Fields[2]->Name, "c");
}

TEST(Frame, MetaNoticesAndTypeInfo) {
  Frame f("f");
  EXPECT_EQ(f.TypeInfo("ignored"), std::make_pair(FrameType(), FrameTypeVersion()));
  // A frame starts without Meta; the first notice creates it, and later calls append to the same
  // record.
  f.AppendNotices(Notice{NoticeSeverityWarning, "one"}, Notice{NoticeSeverityError, "two"});
  ASSERT_NE(f.Meta, nullptr);
  EXPECT_EQ(f.Meta->Notices.size(), 2u);
  EXPECT_EQ(
      *f.Meta->MarshalJSON(),
      R"({"typeVersion":[0,0],"notices":[{"severity":"warning","text":"one"},{"severity":"error","text":"two"}]})")
      << "the new meta has nothing but the notices";
  f.AppendNotices(Notice{NoticeSeverityInfo, "three"});
  EXPECT_EQ(f.Meta->Notices.back().Text, "three");

  FrameMeta meta;
  meta.Type = FrameTypeTimeSeriesMulti;
  meta.TypeVersion = {0, 1};
  f.SetMeta(std::make_shared<FrameMeta>(std::move(meta))).SetRefID("B");
  EXPECT_EQ(f.RefID, "B");
  EXPECT_EQ(f.TypeInfo(), std::make_pair(FrameTypeTimeSeriesMulti, FrameTypeVersion{0, 1}));
}

TEST(Frame, EmptyCopyKeepsTheShapeOnly) {
  auto f = Sample();
  // Config and notices are put on the source first, so that finding neither in the copy proves
  // they were left out.
  f->Fields[1]->SetConfig(std::make_shared<FieldConfig>());
  f->AppendNotices(Notice{NoticeSeverityInfo, "n"});
  auto c = f->EmptyCopy();
  EXPECT_EQ(c->Name, "sample");
  EXPECT_EQ(c->RefID, "A");
  EXPECT_EQ(c->Meta, nullptr);
  ASSERT_EQ(c->Fields.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(c->Fields[k]->Type(), f->Fields[k]->Type());
    EXPECT_EQ(c->Fields[k]->Name, f->Fields[k]->Name);
    EXPECT_EQ(c->Fields[k]->Len(), 0);
    EXPECT_EQ(c->Fields[k]->Config, nullptr);
    ASSERT_TRUE(c->Fields[k]->Labels.has_value()) << "absent labels become an empty map";
  }
  EXPECT_TRUE(c->Fields[0]->Labels->empty());
  // Works without a check because EmptyCopy gives every field a label map. The source must keep
  // its single label, job.
  c->Fields[2]->Labels->emplace("new", "x");
  EXPECT_EQ(f->Fields[2]->Labels->size(), 1u) << "labels are copied";
}

TEST(Frame, FilterRowsByField) {
  auto f = Sample();
  f->AppendRow(base::Time::UnixMilli(3), OptDouble(7), "c");
  std::vector<std::string> seen;
  // The predicate runs once per row, in row order. 1.5 fails the test, null and 7 pass, so source
  // rows 1 and 2 become rows 0 and 1 of the result.
  auto kept = f->FilterRowsByField(1, [&](const base::Any& v) -> base::Result<bool> {
    const auto& x = v.As<OptDouble>();  // a nullable field passes nullable elements
    seen.push_back(x ? std::to_string(*x) : "null");
    return !x.has_value() || *x > 2;
  });
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1.500000", "null", "7.000000"}));
  ASSERT_EQ(*(*kept)->RowLen(), 2);
  EXPECT_EQ((*kept)->At(2, 0).As<std::string>(), "b");
  EXPECT_EQ((*kept)->At(2, 1).As<std::string>(), "c");
  EXPECT_EQ(*f->RowLen(), 3) << "the source is not changed";

  // With no row kept the result is still a frame with all three columns, not an error.
  auto none = f->FilterRowsByField(0, [](const base::Any&) -> base::Result<bool> { return false; });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Fields.size(), 3u);
  EXPECT_EQ(*(*none)->RowLen(), 0);

  // An error from the predicate ends the filtering and reaches the caller unchanged, in place of a
  // frame.
  auto failed = f->FilterRowsByField(0, [](const base::Any&) -> base::Result<bool> { return base::New("bad row"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "bad row");

  // Makes field 0 one row longer, 4 against 3. The filter then fails with RowLen's message even
  // though the predicate accepts everything.
  f->Fields[0]->Extend(1);
  auto ragged = f->FilterRowsByField(0, [](const base::Any&) -> base::Result<bool> { return true; });
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(ragged.error().Message(), "frame has different field lengths, field 0 is len 4 but field 1 is len 3");
}

// The expected braces read type, time index, time nullable, value indices, factor indices. The
// first time field is the index and a later one counts as a value. Text and bool fields are
// factors; numbers and JSON are values. Values without factors make a wide series, both together a
// long one. Without a time field nothing is listed, but "time, text" still lists its factor while
// being no series, so check Type before using the indices.
TEST(Frame, TimeSeriesSchema) {
  auto time = [] { return NewFieldFromFieldType(FieldTypeTime, 0); };
  auto ntime = [] { return NewFieldFromFieldType(FieldTypeNullableTime, 0); };
  auto num = [] { return NewFieldFromFieldType(FieldTypeFloat64, 0); };
  auto text = [] { return NewFieldFromFieldType(FieldTypeString, 0); };
  auto flag = [] { return NewFieldFromFieldType(FieldTypeNullableBool, 0); };
  auto raw = [] { return NewFieldFromFieldType(FieldTypeJSON, 0); };
  struct Case {
    const char* name;
    std::shared_ptr<Frame> frame;
    TimeSeriesSchema want;
  } cases[] = {
      {"no fields", NewFrame("f"), {}},
      {"time, number", NewFrame("f", time(), num()), {TimeSeriesTypeWide, 0, false, {1}, {}}},
      {"time, text, number", NewFrame("f", time(), text(), num()), {TimeSeriesTypeLong, 0, false, {2}, {1}}},
      {"number, text", NewFrame("f", num(), text()), {}},
      {"time, text", NewFrame("f", time(), text()), {TimeSeriesTypeNot, 0, false, {}, {1}}},
      {"time, time, number", NewFrame("f", time(), time(), num()), {TimeSeriesTypeWide, 0, false, {1, 2}, {}}},
      {"nullable time later", NewFrame("f", num(), ntime(), flag(), raw()), {TimeSeriesTypeLong, 1, true, {0, 3}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeSeriesSchema got = c.frame->TimeSeriesSchema();
    EXPECT_EQ(got.Type, c.want.Type) << got.Type.String();
    EXPECT_EQ(got.TimeIndex, c.want.TimeIndex);
    EXPECT_EQ(got.TimeIsNullable, c.want.TimeIsNullable);
    EXPECT_EQ(got.ValueIndices, c.want.ValueIndices);
    EXPECT_EQ(got.FactorIndices, c.want.FactorIndices);
  }
  EXPECT_EQ(TimeSeriesTypeNot.String(), "not");
  EXPECT_EQ(TimeSeriesTypeLong.String(), "long");
  EXPECT_EQ(TimeSeriesTypeWide.String(), "wide");
  // A value outside the constants reads as "not", where NoticeSeverity and InspectType give an
  // empty text.
  EXPECT_EQ(TimeSeriesType(9).String(), "not");
}

}  // namespace
}  // namespace orvane::data
