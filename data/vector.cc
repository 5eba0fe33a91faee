#include "data/vector.h"

#include <sys/mman.h>

#include <array>
#include <new>
#include <typeinfo>

#include "base/strings.h"
#include "base/usage_fault.h"

namespace orvane::data {

namespace internal {

// The casts make the arguments match %lld where int64_t is long rather than long long.
void ThrowIndexOutOfRange(int64_t index, int64_t length) {
  base::ThrowUsageFault(base::StrFormat("index out of range [%lld] with length %lld", static_cast<long long>(index),
                                        static_cast<long long>(length)));
}

void ThrowTooManyRows(const char* operation, int64_t count) {
  base::ThrowUsageFault(
      base::StrFormat("%s: %lld rows do not fit in a column", operation, static_cast<long long>(count)));
}

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* AllocateColumn(size_t bytes, size_t alignment) {
  if (bytes >= kLargeColumnBytes) {
    // 2 MiB satisfies any smaller alignment too, so `alignment` is not consulted here. It also
    // makes `p` page-aligned, which madvise requires.
    void* p = ::operator new(bytes, std::align_val_t(kHugePage));
    // Only advice: where transparent huge pages are off or unavailable nothing changes.
    (void)madvise(p, bytes, MADV_HUGEPAGE);
    return p;
  }
  // Plain operator new promises only the default alignment; stricter element types need the
  // aligned form.
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  return ::operator new(bytes);
}

// Needs the same `bytes` and `alignment` as the allocation, since memory from an aligned new must
// go to the matching aligned delete. That is why ColumnArray passes its capacity, not its size: a
// block for 300,000 elements of 16 bytes (4,800,000 bytes) takes the large path even if one row is
// left.
void FreeColumn(void* p, size_t bytes, size_t alignment) noexcept {
  if (bytes >= kLargeColumnBytes) {
    ::operator delete(p, std::align_val_t(kHugePage));
  } else if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p, std::align_val_t(alignment));
  } else {
    ::operator delete(p);
  }
}

}  // namespace internal

namespace {

[[noreturn]] void ThrowWrongElement(const char* operation, const base::Any& v, FieldType type,
                                    const std::type_info& expected, bool nullable) {
  std::string want = base::DemangleTypeName(expected.name());
  // `expected` is the bare T, so double becomes "std::optional<double> or a null". SetConcrete's
  // path passes false and keeps plain "double".
  if (nullable) want = "std::optional<" + want + "> or a null";
  base::ThrowUsageFault(base::StrFormat("%s: value of type %s given to a %s vector, which takes %s", operation,
                                        v.TypeName().c_str(), type.String().c_str(), want.c_str()));
}

// An empty std::optional<T> is not covered here: TakeElement has already matched it by type.
bool IsNull(const base::Any& v) { return !v.has_value() || v.Is<base::Null>() || v.Is<std::nullopt_t>(); }

}  // namespace

template <class T, bool kNullable>
auto TypedVector<T, kNullable>::TakeElement(const base::Any& v, const char* operation) const -> Element {
  if constexpr (kNullable) {
    if (const auto* p = v.Get<std::optional<T>>()) return *p;
    if (IsNull(v)) return std::nullopt;
  } else {
    if (const T* p = v.Get<T>()) return *p;
  }
  ThrowWrongElement(operation, v, kType, typeid(T), kNullable);
}

template <class T, bool kNullable>
const T& TypedVector<T, kNullable>::TakeConcrete(const base::Any& v, const char* operation) const {
  if (const T* p = v.Get<T>()) return *p;
  ThrowWrongElement(operation, v, kType, typeid(T), false);
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::Append(const base::Any& v) {
  values_.PushBack(TakeElement(v, "Append"));
}

template <class T, bool kNullable>
base::Any TypedVector<T, kNullable>::At(int64_t i) const {
  CheckIndex(i);
  return base::Any(values_[static_cast<size_t>(i)]);
}

template <class T, bool kNullable>
std::pair<base::Any, bool> TypedVector<T, kNullable>::ConcreteAt(int64_t i) const {
  CheckIndex(i);
  const Element& e = values_[static_cast<size_t>(i)];
  if constexpr (kNullable) {
    if (!e.has_value()) return {base::Any(T{}), false};
    return {base::Any(*e), true};
  } else {
    return {base::Any(e), true};
  }
}

template <class T, bool kNullable>
base::Any TypedVector<T, kNullable>::CopyAt(int64_t i) const {
  // An Any always holds its own copy, so later changes to the row never show through it.
  CheckIndex(i);
  return base::Any(values_[static_cast<size_t>(i)]);
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::Delete(int64_t i) {
  CheckIndex(i);
  values_.Erase(static_cast<size_t>(i));
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::Extend(int64_t n) {
  if (n < 0) {
    base::ThrowUsageFault(base::StrFormat("Extend: negative row count %lld", static_cast<long long>(n)));
  }
  values_.AppendDefault(static_cast<size_t>(n));
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::Grow(int64_t n) {
  if (n <= 0) return;
  if (static_cast<uint64_t>(n) > ColumnArray<Element>::MaxSize() - values_.size()) {
    internal::ThrowTooManyRows("Grow", n);
  }
  values_.Reserve(values_.size() + static_cast<size_t>(n));
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::Insert(int64_t i, const base::Any& v) {
  Element e = TakeElement(v, "Insert");
  if (i < 0) internal::ThrowIndexOutOfRange(i, Len());
  if (i > Len()) {
    base::ThrowUsageFault("Invalid index; vector length should be greater or equal to that index");
  }
  values_.Insert(static_cast<size_t>(i), std::move(e));
}

template <class T, bool kNullable>
bool TypedVector<T, kNullable>::NilAt(int64_t i) const {
  if constexpr (kNullable) {
    CheckIndex(i);
    return !values_[static_cast<size_t>(i)].has_value();
  } else {
    return false;
  }
}

template <class T, bool kNullable>
base::Any TypedVector<T, kNullable>::PointerAt(int64_t i) {
  CheckIndex(i);
  return base::Any(&values_[static_cast<size_t>(i)]);
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::Set(int64_t i, const base::Any& v) {
  Element e = TakeElement(v, "Set");
  CheckIndex(i);
  values_[static_cast<size_t>(i)] = std::move(e);
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::SetConcrete(int64_t i, const base::Any& v) {
  const T& e = TakeConcrete(v, "SetConcrete");
  CheckIndex(i);
  values_[static_cast<size_t>(i)] = e;
}

template <class T, bool kNullable>
std::unique_ptr<vector> TypedVector<T, kNullable>::Clone() const {
  return std::make_unique<TypedVector>(values_);
}

template <class T, bool kNullable>
void TypedVector<T, kNullable>::AppendVector(const vector& other) {
  if (other.Type() != kType) {
    base::ThrowUsageFault(base::StrFormat("AppendAll: rows of a %s vector given to a %s vector",
                                          other.Type().String().c_str(), kType.String().c_str()));
  }
  const auto& src = static_cast<const TypedVector&>(other).values_;
  size_t n = src.size();
  if (n > ColumnArray<Element>::MaxSize() - values_.size()) {
    internal::ThrowTooManyRows("AppendAll", static_cast<int64_t>(n));
  }
  // Reserving first keeps `src` valid when `other` is this vector.
  values_.Reserve(values_.size() + n);
  for (size_t k = 0; k < n; ++k) values_.PushBack(src[k]);
}

#define ORVANE_DATA_VECTOR_INSTANTIATE(T) \
  template class TypedVector<T, false>;   \
  template class TypedVector<T, true>;
ORVANE_DATA_VECTOR_INSTANTIATE(int8_t)
ORVANE_DATA_VECTOR_INSTANTIATE(int16_t)
ORVANE_DATA_VECTOR_INSTANTIATE(int32_t)
ORVANE_DATA_VECTOR_INSTANTIATE(int64_t)
ORVANE_DATA_VECTOR_INSTANTIATE(uint8_t)
ORVANE_DATA_VECTOR_INSTANTIATE(uint16_t)
ORVANE_DATA_VECTOR_INSTANTIATE(uint32_t)
ORVANE_DATA_VECTOR_INSTANTIATE(uint64_t)
ORVANE_DATA_VECTOR_INSTANTIATE(float)
ORVANE_DATA_VECTOR_INSTANTIATE(double)
ORVANE_DATA_VECTOR_INSTANTIATE(std::string)
ORVANE_DATA_VECTOR_INSTANTIATE(bool)
ORVANE_DATA_VECTOR_INSTANTIATE(base::Time)
ORVANE_DATA_VECTOR_INSTANTIATE(json::RawMessage)
ORVANE_DATA_VECTOR_INSTANTIATE(EnumItemIndex)
#undef ORVANE_DATA_VECTOR_INSTANTIATE

namespace {

template <int kType>
std::unique_ptr<vector> MakeVector(int64_t n) {
  auto v = std::make_unique<VectorOf<ElementOf<kType>>>();
  // Without this, Extend would apply the growth rule, and 5 rows would get a capacity of 8. A
  // negative `n` passes through here unchanged and faults in Extend.
  v->Grow(n);  // capacity exactly n
  v->Extend(n);
  return v;
}

using VectorMaker = std::unique_ptr<vector> (*)(int64_t);

template <int... kTypes>
constexpr std::array<VectorMaker, sizeof...(kTypes)> MakerTable(std::integer_sequence<int, kTypes...>) {
  // Type values start at 1, so slot 0 holds the maker of type 1 and slot 29 that of type 30.
  return {&MakeVector<kTypes + 1>...};
}

constexpr auto kMakers = MakerTable(std::make_integer_sequence<int, 30>());

}  // namespace

std::unique_ptr<vector> NewVector(FieldType type, int64_t n) {
  // Must precede the lookup: the array index is not checked, and a type value of 0 would wrap to a
  // huge one.
  if (!type.Valid()) base::ThrowUsageFault("unsupported FieldType");
  return kMakers[static_cast<size_t>(type.value() - 1)](n);
}

}  // namespace orvane::data
