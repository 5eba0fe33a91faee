// The column storage of frames: `ColumnArray`, the abstract `vector` and its 30 implementations.
//
// A field (data/field.h) owns one vector. `vector` is the run-time interface: values cross it as
// base::Any holding exactly the element form of the column (see data/field_type.h); anything else
// is a usage fault, and no conversion is ever made. Plain columns take and give the element type
// T; nullable columns take std::optional<T>, base::Null, std::nullopt or an empty Any (null) and
// give std::optional<T>.
//
// `TypedVector<T, kNullable>` implements it over a `ColumnArray`, a contiguous growable array of T
// or std::optional<T>; the per-type names (int8Vector, nullableFloat64Vector, ...) are aliases of it.
// Encoders and producers reach the array directly through Field::Values/MutableValues/Append<E>,
// with one type check per call and no per-row dispatch. All 30 implementations are instantiated
// once, in vector.cc.
//
// Indexes are signed; an index outside 0..Len()-1 is a usage fault ("index out of range [i] with
// length n"), as are a negative Extend and an Insert beyond the length. Every operation checks
// its arguments before it changes anything, so a fault leaves the vector as it was.
//
// Not thread-safe: a vector is changed by one task; concurrent reads of an unchanged one are fine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/any.h"
#include "data/field_type.h"

namespace orvane::data {

namespace internal {
[[noreturn]] void ThrowIndexOutOfRange(int64_t index, int64_t length);
[[noreturn]] void ThrowTooManyRows(const char* operation, int64_t count);

// Column memory. Blocks of kLargeColumnBytes or more are aligned to 2 MiB and offered to the
// kernel for transparent huge pages: a large frame is written once into fresh memory, where the
// first-touch page faults of 4 KiB pages would cost several times the writing itself.
inline constexpr size_t kLargeColumnBytes = size_t{4} << 20;
void* AllocateColumn(size_t bytes, size_t alignment);
void FreeColumn(void* p, size_t bytes, size_t alignment) noexcept;
}  // namespace internal

// A contiguous growable array with exact control of its capacity. Unlike std::vector it stores
// bool as one byte per element (so a bool column has a pointer per row, like every other column)
// and Reserve allocates exactly what is asked. Appending grows the capacity geometrically
// (amortised O(1)); after Reserve(n) no append up to n elements reallocates.
template <class T>
class ColumnArray {
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>,
                "column elements must move without throwing");

 public:
  using value_type = T;

  ColumnArray() noexcept = default;
  // A copy of `values` with capacity equal to their number.
  explicit ColumnArray(std::span<const T> values) { AssignRange(values.begin(), values.size()); }
  template <class It>
  ColumnArray(It first, size_t n) {
    AssignRange(first, n);
  }
  ColumnArray(const ColumnArray& other) { AssignRange(other.data_, other.size_); }
  ColumnArray(ColumnArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        cap_(std::exchange(other.cap_, 0)) {}
  ColumnArray& operator=(ColumnArray other) noexcept {
    swap(other);
    return *this;
  }
  ~ColumnArray() { Release(); }

  void swap(ColumnArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }

  // The largest number of elements an array can hold.
  static constexpr size_t MaxSize() { return static_cast<size_t>(PTRDIFF_MAX) / sizeof(T); }

  // Makes the capacity at least `n`; when it has to grow, exactly `n`.
  void Reserve(size_t n) {
    if (n > cap_) Reallocate(n);
  }

  void PushBack(const T& v) {
    if (size_ == cap_) {
      GrowAndPush(T(v));  // copy first: `v` may live in this array
      return;
    }
    ::new (static_cast<void*>(data_ + size_)) T(v);
    ++size_;
  }
  void PushBack(T&& v) {
    if (size_ == cap_) {
      GrowAndPush(std::move(v));
      return;
    }
    ::new (static_cast<void*>(data_ + size_)) T(std::move(v));
    ++size_;
  }

  // Inserts `v` before position `i` (0 <= i <= size()).
  void Insert(size_t i, T v) {
    if (i == size_) {
      PushBack(std::move(v));
      return;
    }
    if (size_ == cap_) {
      size_t new_cap = NextCapacity(size_ + 1);
      T* p = Allocate(new_cap);
      // Nothing below throws: moves are nothrow.
      std::uninitialized_move_n(data_, i, p);
      ::new (static_cast<void*>(p + i)) T(std::move(v));
      std::uninitialized_move_n(data_ + i, size_ - i, p + i + 1);
      std::destroy_n(data_, size_);
      Deallocate();
      data_ = p;
      cap_ = new_cap;
      ++size_;
      return;
    }
    ::new (static_cast<void*>(data_ + size_)) T(std::move(data_[size_ - 1]));
    std::move_backward(data_ + i, data_ + size_ - 1, data_ + size_);
    data_[i] = std::move(v);
    ++size_;
  }

  // Removes the element at `i` (0 <= i < size()).
  void Erase(size_t i) noexcept {
    std::move(data_ + i + 1, data_ + size_, data_ + i);
    --size_;
    std::destroy_at(data_ + size_);
  }

  // Adds `n` value-initialised elements (0, false, empty, null, the zero instant).
  void AppendDefault(size_t n) {
    if (n == 0) return;
    if (n > MaxSize() - size_) internal::ThrowTooManyRows("Extend", static_cast<int64_t>(n));
    if (size_ + n > cap_) Reallocate(NextCapacity(size_ + n));
    std::uninitialized_value_construct_n(data_ + size_, n);
    size_ += n;
  }

  // Removes every element; the capacity stays.
  void Clear() noexcept {
    std::destroy_n(data_, size_);
    size_ = 0;
  }

 private:
  static T* Allocate(size_t n) { return static_cast<T*>(internal::AllocateColumn(n * sizeof(T), alignof(T))); }
  static void Free(T* p, size_t n) noexcept { internal::FreeColumn(p, n * sizeof(T), alignof(T)); }
  void Deallocate() noexcept {
    if (data_ != nullptr) Free(data_, cap_);
    data_ = nullptr;
    cap_ = 0;
  }
  void Release() noexcept {
    std::destroy_n(data_, size_);
    size_ = 0;
    Deallocate();
  }

  size_t NextCapacity(size_t needed) const {
    if (needed > MaxSize()) internal::ThrowTooManyRows("Append", static_cast<int64_t>(needed));
    size_t doubled = cap_ < MaxSize() / 2 ? cap_ * 2 : MaxSize();
    return std::max({needed, doubled, size_t{8}});
  }

  void Reallocate(size_t new_cap) {
    if (new_cap > MaxSize()) internal::ThrowTooManyRows("Grow", static_cast<int64_t>(new_cap));
    T* p = Allocate(new_cap);
    std::uninitialized_move_n(data_, size_, p);
    std::destroy_n(data_, size_);
    Deallocate();
    data_ = p;
    cap_ = new_cap;
  }

  [[gnu::noinline]] void GrowAndPush(T&& v) {
    Reallocate(NextCapacity(size_ + 1));
    ::new (static_cast<void*>(data_ + size_)) T(std::move(v));
    ++size_;
  }

  template <class It>
  void AssignRange(It first, size_t n) {
    if (n == 0) return;
    T* p = Allocate(n);
    size_t built = 0;
    try {
      for (; built < n; ++built, ++first) ::new (static_cast<void*>(p + built)) T(*first);
    } catch (...) {
      std::destroy_n(p, built);
      Free(p, n);
      throw;
    }
    data_ = p;
    size_ = n;
    cap_ = n;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

template <class T, bool kNullable>
class TypedVector;

// The abstract column. Only TypedVector implements it, so a vector's Type() always names the
// class behind it (the typed accessors of Field rely on that).
class vector {
 public:
  virtual ~vector() = default;
  vector(const vector&) = delete;
  vector& operator=(const vector&) = delete;

  // Adds `v` as the new last row.
  virtual void Append(const base::Any& v) = 0;
  // The row: T for plain columns, std::optional<T> for nullable ones.
  virtual base::Any At(int64_t i) const = 0;
  virtual int64_t Cap() const = 0;
  // Removes every row; the capacity stays.
  virtual void Clear() = 0;
  // (the value, true), or (the zero value of T, false) for a null row.
  virtual std::pair<base::Any, bool> ConcreteAt(int64_t i) const = 0;
  // A copy of the row, in the form At gives.
  virtual base::Any CopyAt(int64_t i) const = 0;
  virtual void Delete(int64_t i) = 0;
  // Adds `n` rows of zero values (plain) or nulls (nullable).
  virtual void Extend(int64_t n) = 0;
  // Makes room for `n` more rows without reallocating; rows and length stay.
  virtual void Grow(int64_t n) = 0;
  // Inserts before row `i`; `i` == Len() appends; beyond that is a usage fault.
  virtual void Insert(int64_t i, const base::Any& v) = 0;
  virtual int64_t Len() const = 0;
  // Whether row `i` is null: always false for plain columns (without a bounds check).
  virtual bool NilAt(int64_t i) const = 0;
  // T* (plain) or std::optional<T>* (nullable) to the row's slot; valid until the vector next
  // grows or shrinks.
  virtual base::Any PointerAt(int64_t i) = 0;
  // Plain columns: a T. Nullable columns: a nullable element (std::optional<T> or a null).
  virtual void Set(int64_t i, const base::Any& v) = 0;
  // A plain T, stored as a non-null value in nullable columns too.
  virtual void SetConcrete(int64_t i, const base::Any& v) = 0;
  virtual FieldType Type() const = 0;

  // A deep copy.
  virtual std::unique_ptr<vector> Clone() const = 0;
  // Appends copies of every row of `other`, which must have the same type.
  virtual void AppendVector(const vector& other) = 0;

 private:
  vector() = default;
  template <class T, bool kNullable>
  friend class TypedVector;
};

template <class T, bool kNullable>
class TypedVector final : public vector {
 public:
  using Element = std::conditional_t<kNullable, std::optional<T>, T>;
  static constexpr FieldType kType = FieldTypeOf<Element>;

  TypedVector() = default;
  explicit TypedVector(ColumnArray<Element> values) : values_(std::move(values)) {}

  void Append(const base::Any& v) override;
  base::Any At(int64_t i) const override;
  int64_t Cap() const override { return static_cast<int64_t>(values_.capacity()); }
  void Clear() override { values_.Clear(); }
  std::pair<base::Any, bool> ConcreteAt(int64_t i) const override;
  base::Any CopyAt(int64_t i) const override;
  void Delete(int64_t i) override;
  void Extend(int64_t n) override;
  void Grow(int64_t n) override;
  void Insert(int64_t i, const base::Any& v) override;
  int64_t Len() const override { return static_cast<int64_t>(values_.size()); }
  bool NilAt(int64_t i) const override;
  base::Any PointerAt(int64_t i) override;
  void Set(int64_t i, const base::Any& v) override;
  void SetConcrete(int64_t i, const base::Any& v) override;
  FieldType Type() const override { return kType; }
  std::unique_ptr<vector> Clone() const override;
  void AppendVector(const vector& other) override;

  ColumnArray<Element>& values() { return values_; }
  const ColumnArray<Element>& values() const { return values_; }

  void CheckIndex(int64_t i) const {
    if (i < 0 || i >= Len()) internal::ThrowIndexOutOfRange(i, Len());
  }

 private:
  // The element that `v` stands for, or a usage fault naming the operation.
  Element TakeElement(const base::Any& v, const char* operation) const;
  const T& TakeConcrete(const base::Any& v, const char* operation) const;

  ColumnArray<Element> values_;
};

// A new vector of `type` with `n` zero or null rows. A type outside 1..30 is a usage fault
// ("unsupported FieldType").
std::unique_ptr<vector> NewVector(FieldType type, int64_t n);

// The implementations by their column names.
using int8Vector = TypedVector<int8_t, false>;
using nullableInt8Vector = TypedVector<int8_t, true>;
using int16Vector = TypedVector<int16_t, false>;
using nullableInt16Vector = TypedVector<int16_t, true>;
using int32Vector = TypedVector<int32_t, false>;
using nullableInt32Vector = TypedVector<int32_t, true>;
using int64Vector = TypedVector<int64_t, false>;
using nullableInt64Vector = TypedVector<int64_t, true>;
using uint8Vector = TypedVector<uint8_t, false>;
using nullableUint8Vector = TypedVector<uint8_t, true>;
using uint16Vector = TypedVector<uint16_t, false>;
using nullableUint16Vector = TypedVector<uint16_t, true>;
using uint32Vector = TypedVector<uint32_t, false>;
using nullableUint32Vector = TypedVector<uint32_t, true>;
using uint64Vector = TypedVector<uint64_t, false>;
using nullableUint64Vector = TypedVector<uint64_t, true>;
using float32Vector = TypedVector<float, false>;
using nullableFloat32Vector = TypedVector<float, true>;
using float64Vector = TypedVector<double, false>;
using nullableFloat64Vector = TypedVector<double, true>;
using stringVector = TypedVector<std::string, false>;
using nullableStringVector = TypedVector<std::string, true>;
using boolVector = TypedVector<bool, false>;
using nullableBoolVector = TypedVector<bool, true>;
using timeTimeVector = TypedVector<base::Time, false>;
using nullableTimeTimeVector = TypedVector<base::Time, true>;
using jsonRawMessageVector = TypedVector<json::RawMessage, false>;
using nullableJsonRawMessageVector = TypedVector<json::RawMessage, true>;
using enumVector = TypedVector<EnumItemIndex, false>;
using nullableEnumVector = TypedVector<EnumItemIndex, true>;

// The vector class of an element form: VectorOf<std::optional<double>> is nullableFloat64Vector.
template <ElementForm E>
using VectorOf = TypedVector<typename ElementTraits<E>::Value, ElementTraits<E>::kNullable>;

// Instantiated once in vector.cc.
#define ORVANE_DATA_VECTOR_EXTERN(T)           \
  extern template class TypedVector<T, false>; \
  extern template class TypedVector<T, true>;
ORVANE_DATA_VECTOR_EXTERN(int8_t)
ORVANE_DATA_VECTOR_EXTERN(int16_t)
ORVANE_DATA_VECTOR_EXTERN(int32_t)
ORVANE_DATA_VECTOR_EXTERN(int64_t)
ORVANE_DATA_VECTOR_EXTERN(uint8_t)
ORVANE_DATA_VECTOR_EXTERN(uint16_t)
ORVANE_DATA_VECTOR_EXTERN(uint32_t)
ORVANE_DATA_VECTOR_EXTERN(uint64_t)
ORVANE_DATA_VECTOR_EXTERN(float)
ORVANE_DATA_VECTOR_EXTERN(double)
ORVANE_DATA_VECTOR_EXTERN(std::string)
ORVANE_DATA_VECTOR_EXTERN(bool)
ORVANE_DATA_VECTOR_EXTERN(base::Time)
ORVANE_DATA_VECTOR_EXTERN(json::RawMessage)
ORVANE_DATA_VECTOR_EXTERN(EnumItemIndex)
#undef ORVANE_DATA_VECTOR_EXTERN

}  // namespace orvane::data
