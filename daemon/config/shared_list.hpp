// A list of configuration records that configurations share until one of them changes it: a
// plant's points are most of a configuration, and most changes leave them as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace brenvo::config {

// Reads like a const std::vector<T>. A copy shares the records; the first change made through a
// copy (any non-const access: push_back, erase, a non-const iterator or element) copies them, so
// that no other configuration ever sees it. Reading a list held by a non-const configuration
// through its non-const members copies it too: read through a const reference
// (std::as_const(config).points) where it may be shared.
template <class T>
class SharedList {
public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  SharedList() = default;
  SharedList(std::vector<T> items) : items_(make(std::move(items))) {}  // NOLINT: a vector is a list
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  template <class It>
  SharedList(It first, It last) : SharedList(std::vector<T>(first, last)) {}

  SharedList& operator=(std::vector<T> items) {
    items_ = make(std::move(items));
    return *this;
  }
  SharedList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  // ---- Reading ----
  const std::vector<T>& items() const { return items_ ? *items_ : no_items(); }
  operator const std::vector<T>&() const { return items(); }  // NOLINT: reads as the vector
  const T* begin() const { return items().data(); }
  const T* end() const { return items().data() + items().size(); }
  const T* cbegin() const { return begin(); }
  const T* cend() const { return end(); }
  std::reverse_iterator<const T*> rbegin() const { return std::reverse_iterator<const T*>(end()); }
  std::reverse_iterator<const T*> rend() const { return std::reverse_iterator<const T*>(begin()); }
  const T* data() const { return items().data(); }
  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const T& operator[](std::size_t i) const { return items()[i]; }
  const T& at(std::size_t i) const { return items().at(i); }
  const T& front() const { return items().front(); }
  const T& back() const { return items().back(); }

  // Whether both hold the very same records (so they are alike without looking at them).
  bool shares(const SharedList& other) const { return items_ == other.items_ || (empty() && other.empty()); }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.shares(b) || a.items() == b.items(); }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.items() == b; }

  // ---- Changing: each copies the records first when another configuration shares them ----
  std::vector<T>& edit() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() > 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    }
    return *items_;
  }
  T* begin() { return edit().data(); }
  T* end() {
    auto& v = edit();
    return v.data() + v.size();
  }
  std::reverse_iterator<T*> rbegin() { return std::reverse_iterator<T*>(end()); }
  std::reverse_iterator<T*> rend() { return std::reverse_iterator<T*>(begin()); }
  T* data() { return edit().data(); }
  T& operator[](std::size_t i) { return edit()[i]; }
  T& at(std::size_t i) { return edit().at(i); }
  T& front() { return edit().front(); }
  T& back() { return edit().back(); }

  void push_back(T item) { edit().push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void reserve(std::size_t n) { edit().reserve(n); }
  void clear() { items_.reset(); }
  // Positions are those of this list as it is before the call (shared or not).
  T* erase(const T* at) {
    const auto i = at - begin_of();
    auto& v = edit();
    return v.data() + (v.erase(v.begin() + i) - v.begin());
  }
  T* erase(const T* first, const T* last) {
    const auto i = first - begin_of();
    const auto n = last - first;
    auto& v = edit();
    return v.data() + (v.erase(v.begin() + i, v.begin() + i + n) - v.begin());
  }
  T* insert(const T* at, T item) {
    const auto i = at - begin_of();
    auto& v = edit();
    return v.data() + (v.insert(v.begin() + i, std::move(item)) - v.begin());
  }
  template <class It>
  T* insert(const T* at, It first, It last) {
    const auto i = at - begin_of();
    auto& v = edit();
    return v.data() + (v.insert(v.begin() + i, first, last) - v.begin());
  }
  void pop_back() { edit().pop_back(); }
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    if (std::none_of(begin_of(), begin_of() + size(), pred)) return 0;
    return std::erase_if(edit(), pred);
  }

private:
  static const std::vector<T>& no_items() {
    static const std::vector<T> none;
    return none;
  }
  static std::shared_ptr<std::vector<T>> make(std::vector<T> items) {
    return items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items));
  }
  const T* begin_of() const { return items().data(); }

  std::shared_ptr<std::vector<T>> items_;  // none: empty
};

template <class T, class Pred>
std::size_t erase_if(SharedList<T>& list, Pred pred) {
  return list.erase_if(std::move(pred));
}

}  // namespace brenvo::config
