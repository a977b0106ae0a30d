// Vector<T>: the engine's growable array of plain values (pointers, numbers, small records).
//
// Growth: the first store allocates `initialCapacity` zeroed slots; a full array then grows by 200
// slots while it holds fewer than 804, else by a quarter. get() out of range yields a zero value and
// set() beyond the end grows the array with zero items. For pointer items the pointees are not owned.
#pragma once

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

// Where a Vector's slot arrays come from: `n` zero-filled slots, given back with the same n.
template <class T>
struct HeapSlots {
    static T* allocate(int n) { return new T[static_cast<size_t>(n)](); }
    static void release(T* p, int) noexcept { delete[] p; }
};

template <class T, class Slots = HeapSlots<T>>
class Vector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                  "Vector holds plain values");

public:
    explicit Vector(int initialCapacity = 200) noexcept
        : capacity_(initialCapacity > 0 ? -initialCapacity : -1)
    {
    }
    // Not virtual: a list of a parsed document's values is one of hundreds of thousands, and a
    // table pointer would be a third of it. Nothing is deleted through a Vector pointer.
    ~Vector()
    {
        if (items_)
            Slots::release(items_, capacity_);
    }

    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    Vector(Vector&& other) noexcept { swap(other); }
    Vector& operator=(Vector&& other) noexcept
    {
        if (this != &other) {
            Vector tmp(other.items_ ? other.capacity_ : -other.capacity_);
            tmp.swap(other);
            swap(tmp);
        }
        return *this;
    }

    int count() const noexcept { return count_; }
    int capacity() const noexcept { return items_ ? capacity_ : 0; }
    bool empty() const noexcept { return count_ == 0; }

    T push(T item)
    {
        if (count_ >= capacity_)
            grow(count_ + 1);
        items_[count_++] = item;
        return item;
    }

    T get(int i) const noexcept { return i >= 0 && i < count_ ? items_[i] : T{}; }

    // Stores at i, appending zero items first when i is at or past the end. i must not be negative.
    void set(int i, T item)
    {
        if (i < 0)
            return;
        if (i >= count_) {
            if (i >= capacity_)
                grow(i + 1);
            count_ = i + 1; // the slots between were zero-filled when allocated or when last removed
        }
        items_[i] = item;
    }

    // Inserts at i (0 <= i <= count), shifting the tail up.
    void insertAt(int i, T item)
    {
        if (i < 0 || i > count_)
            return;
        if (count_ >= capacity_)
            grow(count_ + 1);
        std::memmove(static_cast<void*>(items_ + i + 1), items_ + i, sizeof(T) * (count_ - i));
        items_[i] = item;
        ++count_;
    }

    bool removeItem(T item) noexcept
    {
        for (int i = 0; i < count_; ++i)
            if (items_[i] == item)
                return removeAt(i);
        return false;
    }

    bool removeAt(int i) noexcept
    {
        if (i < 0 || i >= count_)
            return false;
        std::memmove(static_cast<void*>(items_ + i), items_ + i + 1, sizeof(T) * (count_ - i - 1));
        items_[--count_] = T{};
        return true;
    }

    // Makes room for n items in one allocation, so that filling a table whose size is known ahead
    // does not hold the old and the grown slot array at once time after time.
    void reserve(int n)
        requires std::is_same_v<Slots, HeapSlots<T>>
    {
        if (n > (items_ ? capacity_ : 0))
            reallocate(n);
    }

    // Drops the items, keeping the slot array.
    void truncate(int n) noexcept
    {
        while (count_ > n && count_ > 0)
            items_[--count_] = T{};
    }

    // Frees the slot array: count = capacity = 0. The next store allocates as many slots as there
    // were.
    void clear() noexcept
    {
        if (!items_)
            return;
        Slots::release(items_, capacity_);
        items_ = nullptr;
        capacity_ = -capacity_;
        count_ = 0;
    }

    T* data() noexcept { return items_; }
    const T* data() const noexcept { return items_; }
    T& operator[](int i) noexcept { return items_[i]; }
    const T& operator[](int i) const noexcept { return items_[i]; }
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ + count_; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + count_; }

    void swap(Vector& other) noexcept
    {
        std::swap(items_, other.items_);
        std::swap(capacity_, other.capacity_);
        std::swap(count_, other.count_);
    }

    // Byte lists append byte by byte under the same growth rule.
    void appendBytes(const unsigned char* bytes, int n)
        requires std::is_same_v<T, unsigned char>
    {
        for (int i = 0; i < n; ++i)
            push(bytes[i]);
    }
    void appendBuffer(const Vector& other)
        requires std::is_same_v<T, unsigned char>
    {
        appendBytes(other.data(), other.count());
    }
    void pushByte(unsigned char b)
        requires std::is_same_v<T, unsigned char>
    {
        push(b);
    }

    // The growth rule above; a slot policy may have its own (a `nextCapacity` of the same form).
    static int defaultNextCapacity(int capacity, int initial) noexcept
    {
        if (capacity == 0)
            return initial;
        const long long next = capacity < 804 ? capacity + 200LL : capacity + capacity / 4LL;
        return next > INT_MAX ? INT_MAX : static_cast<int>(next);
    }

private:
    static int nextCapacity(int capacity, int initial) noexcept
    {
        if constexpr (requires { Slots::nextCapacity(capacity, initial); })
            return Slots::nextCapacity(capacity, initial);
        else
            return defaultNextCapacity(capacity, initial);
    }

    void grow(int needed)
    {
        const int initial = items_ ? capacity_ : -capacity_;
        int newCapacity = items_ ? capacity_ : 0;
        while (newCapacity < needed) {
            const int next = nextCapacity(newCapacity, initial);
            if (next <= newCapacity)
                throw std::bad_alloc();
            newCapacity = next;
        }
        reallocate(newCapacity);
    }

    void reallocate(int newCapacity)
    {
        T* fresh = Slots::allocate(newCapacity);
        if (count_ > 0)
            std::memcpy(static_cast<void*>(fresh), items_, sizeof(T) * count_);
        if (items_)
            Slots::release(items_, capacity_);
        items_ = fresh;
        capacity_ = newCapacity;
    }

    T* items_ = nullptr;
    // The number of slots; while none are allocated, minus the number the first store allocates.
    int capacity_ = -200;
    int count_ = 0;
};
