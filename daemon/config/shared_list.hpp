// A list of configuration records that configurations share until one of them changes it: a
// plant's points are most of a configuration, and most changes leave them as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace brenvo::config {

// Reads like a const std::vector<T> (random-access iterators, not contiguous). The records are kept
// in runs of a few dozen; a copy shares the runs, and a change made through a copy copies the run it
// touches (any non-const access: push_back, erase, a non-const iterator or element), so that no
// other configuration ever sees it while a change to one record of a plant costs one run, not the
// plant. Two lists that share a run hold the very same records: the same record at the same
// address is alike without looking at it (same_record). Reading a list held by a non-const
// configuration through its non-const members copies what they reach: read through a const
// reference (std::as_const(config).points) where it may be shared. A reference or iterator taken
// through a non-const member writes wherever the record is: once the list was copied, that is both
// lists (as it was with one shared vector): write none after its list was copied.
template <class T>
class SharedList {
  using Run = std::vector<T>;
  struct Runs {
    std::vector<std::shared_ptr<Run>> runs;  // none empty
    std::vector<std::size_t> ends;           // per run, the index after its last record
  };

public:
  // Records per run: small enough that a change copies little and a run is allocated from the heap
  // rather than mapped afresh, large enough that the runs of a plant are a short list.
  static constexpr std::size_t kRun = 64;

  template <class V>
  class Iterator {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<V>;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iterator() = default;
    // A mutable iterator reads as a const one.
    operator Iterator<const V>() const  // NOLINT: as a pointer converts
      requires(!std::is_const_v<V>)
    {
      return Iterator<const V>(runs_, index_);
    }

    V& operator*() const { return at_(); }
    V* operator->() const { return &at_(); }
    V& operator[](difference_type n) const { return *(*this + n); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++index_;
      return was;
    }
    Iterator& operator--() {
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator was = *this;
      --index_;
      return was;
    }
    Iterator& operator+=(difference_type n) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    Iterator& operator-=(difference_type n) { return *this += -n; }
    friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
    friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
    friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

    std::size_t index() const { return index_; }

  private:
    friend class SharedList;
    template <class>
    friend class Iterator;
    Iterator(const Runs* runs, std::size_t index) : runs_(runs), index_(index) {}
    // Runs hold a few dozen records, so a walk finds the next one in its run or the run after.
    V& at_() const {
      const auto& ends = runs_->ends;
      if (run_ >= ends.size() || index_ >= ends[run_] || index_ < (run_ == 0 ? 0 : ends[run_ - 1])) {
        if (run_ + 1 < ends.size() && index_ >= ends[run_] && index_ < ends[run_ + 1]) {
          ++run_;
        } else {
          run_ = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), index_) - ends.begin());
        }
      }
      const std::size_t start = run_ == 0 ? 0 : ends[run_ - 1];
      return (*runs_->runs[run_])[index_ - start];
    }

    const Runs* runs_ = nullptr;
    std::size_t index_ = 0;
    mutable std::size_t run_ = 0;  // where index_ was last found
  };

  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = Iterator<T>;
  using const_iterator = Iterator<const T>;

  SharedList() = default;
  SharedList(std::vector<T> items) : runs_(make(std::move(items))) {}  // NOLINT: a vector is a list
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  template <class It>
  SharedList(It first, It last) : SharedList(std::vector<T>(first, last)) {}

  SharedList& operator=(std::vector<T> items) {
    runs_ = make(std::move(items));
    return *this;
  }
  SharedList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  // ---- Reading ----
  const_iterator begin() const { return const_iterator(runs_.get(), 0); }
  const_iterator end() const { return const_iterator(runs_.get(), size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator<const_iterator>(end()); }
  std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator<const_iterator>(begin()); }
  std::size_t size() const { return runs_ ? runs_->ends.back() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return begin()[static_cast<difference_type>(i)]; }
  const T& at(std::size_t i) const {
    check(i);
    return (*this)[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }
  // The records as one vector, copied: for a caller that needs them side by side.
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  // Whether both hold the very same records (so they are alike without looking at them).
  bool shares(const SharedList& other) const { return runs_ == other.runs_ || (empty() && other.empty()); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.shares(b)) return true;
    if (a.size() != b.size()) return false;
    auto x = a.begin();
    for (auto y = b.begin(); y != b.end(); ++x, ++y) {
      if (!same_record(*x, *y)) return false;
    }
    return true;
  }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  // ---- Changing: each copies what it touches first when another configuration shares it ----
  iterator begin() {
    own_all();
    return iterator(runs_.get(), 0);
  }
  iterator end() {
    own_all();
    return iterator(runs_.get(), size());
  }
  std::reverse_iterator<iterator> rbegin() { return std::reverse_iterator<iterator>(end()); }
  std::reverse_iterator<iterator> rend() { return std::reverse_iterator<iterator>(begin()); }
  T& operator[](std::size_t i) {
    const auto [run, offset] = locate(i);
    return (*own_run(run))[offset];
  }
  T& at(std::size_t i) {
    check(i);
    return (*this)[i];
  }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size() - 1]; }

  void push_back(T item) { emplace_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    own_list();
    auto& runs = runs_->runs;
    if (runs.empty() || runs.back()->size() >= kRun) {
      runs.push_back(std::make_shared<Run>());
      runs.back()->reserve(kRun);
      runs_->ends.push_back(runs_->ends.empty() ? 0 : runs_->ends.back());
    }
    Run& last = *own_run(runs.size() - 1);
    T& added = last.emplace_back(std::forward<Args>(args)...);
    ++runs_->ends.back();
    return added;
  }
  void reserve(std::size_t) {}
  void clear() { runs_.reset(); }
  // Positions are those of this list as it is before the call (shared or not).
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const std::size_t from = first.index();
    std::size_t count = last.index() - from;
    if (count == 0) return iterator(runs_.get(), from);
    own_list();
    while (count > 0) {
      const auto [run, offset] = locate(from);
      Run& r = *own_run(run);
      const std::size_t n = std::min(count, r.size() - offset);
      r.erase(r.begin() + static_cast<difference_type>(offset), r.begin() + static_cast<difference_type>(offset + n));
      count -= n;
      if (r.empty()) runs_->runs.erase(runs_->runs.begin() + static_cast<difference_type>(run));
      renumber();
    }
    if (runs_->runs.empty()) runs_.reset();
    return iterator(runs_.get(), from);
  }
  iterator insert(const_iterator at, T item) {
    const std::size_t i = at.index();
    if (i == size()) {
      push_back(std::move(item));
      return iterator(runs_.get(), i);
    }
    own_list();
    const auto [run, offset] = locate(i);
    Run& r = *own_run(run);
    r.insert(r.begin() + static_cast<difference_type>(offset), std::move(item));
    if (r.size() >= 2 * kRun) split(run);
    renumber();
    return iterator(runs_.get(), i);
  }
  template <class It>
  iterator insert(const_iterator at, It first, It last) {
    std::size_t i = at.index();
    const std::size_t from = i;
    for (; first != last; ++first) insert(const_iterator(runs_.get(), i++), *first);
    return iterator(runs_.get(), from);
  }
  void pop_back() { erase(end_of() - 1); }
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    if (!runs_) return 0;
    std::size_t erased = 0;
    for (std::size_t run = 0; run < runs_->runs.size();) {
      const Run& r = *runs_->runs[run];
      if (std::none_of(r.begin(), r.end(), pred)) {
        ++run;
        continue;
      }
      own_list();
      Run& mine = *own_run(run);
      erased += std::erase_if(mine, pred);
      if (mine.empty()) {
        runs_->runs.erase(runs_->runs.begin() + static_cast<difference_type>(run));
      } else {
        ++run;
      }
    }
    if (erased == 0) return 0;
    renumber();
    if (runs_->runs.empty()) runs_.reset();
    return erased;
  }

  // `edit` called on each record `pred` holds for: only the runs holding one are copied.
  template <class Pred, class Edit>
  std::size_t edit_if(Pred pred, Edit edit) {
    if (!runs_) return 0;
    std::size_t edited = 0;
    for (std::size_t run = 0; run < runs_->runs.size(); ++run) {
      const Run& r = *runs_->runs[run];
      if (std::none_of(r.begin(), r.end(), pred)) continue;
      for (T& record : *own_run(run)) {
        if (!pred(std::as_const(record))) continue;
        edit(record);
        ++edited;
      }
    }
    return edited;
  }

  // Whether two records of lists that may share runs are alike: the very same record is, without
  // comparing it field by field.
  static bool same_record(const T& a, const T& b) { return &a == &b || a == b; }

  // Where two lists differ: what lies between their ends that are alike place by place. A change
  // of a few records leaves the rest shared, so the ends are found by address, not field by field.
  struct Between {
    const_iterator first_a, last_a;  // of a
    const_iterator first_b, last_b;  // of b
  };
  static Between between(const SharedList& a, const SharedList& b) {
    // Whole runs both hold first, then record by record.
    std::size_t head = 0;
    std::size_t tail = 0;
    if (a.runs_ && b.runs_) {
      const auto& x = a.runs_->runs;
      const auto& y = b.runs_->runs;
      std::size_t run = 0;
      while (run < x.size() && run < y.size() && x[run] == y[run]) head += x[run++]->size();
      for (std::size_t back = 1; back <= x.size() - run && back <= y.size() - run && x[x.size() - back] == y[y.size() - back];
           ++back) {
        tail += x[x.size() - back]->size();
      }
    }
    auto x = a.begin() + static_cast<difference_type>(head);
    auto y = b.begin() + static_cast<difference_type>(head);
    auto xe = a.end() - static_cast<difference_type>(tail);
    auto ye = b.end() - static_cast<difference_type>(tail);
    while (x != xe && y != ye && same_record(*x, *y)) ++x, ++y;
    while (xe != x && ye != y && same_record(*(xe - 1), *(ye - 1))) --xe, --ye;
    return {x, xe, y, ye};
  }

private:
  static std::shared_ptr<Runs> make(std::vector<T> items) {
    if (items.empty()) return nullptr;
    auto out = std::make_shared<Runs>();
    for (std::size_t i = 0; i < items.size(); i += kRun) {
      const std::size_t n = std::min(kRun, items.size() - i);
      auto run = std::make_shared<Run>();
      run->reserve(n);
      std::move(items.begin() + static_cast<difference_type>(i), items.begin() + static_cast<difference_type>(i + n),
                std::back_inserter(*run));
      out->runs.push_back(std::move(run));
      out->ends.push_back(i + n);
    }
    return out;
  }
  void check(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("SharedList::at: index out of range");
  }
  const_iterator end_of() const { return end(); }
  // The run of record i and its place in it.
  std::pair<std::size_t, std::size_t> locate(std::size_t i) const {
    const auto& ends = runs_->ends;
    const auto run = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
    return {run, i - (run == 0 ? 0 : ends[run - 1])};
  }
  // The list of runs this list alone holds (the runs themselves may still be shared).
  void own_list() {
    if (!runs_) {
      runs_ = std::make_shared<Runs>();
    } else if (runs_.use_count() > 1) {
      runs_ = std::make_shared<Runs>(*runs_);
    }
  }
  // Run `run` copied first when another list holds it.
  Run* own_run(std::size_t run) {
    own_list();
    auto& r = runs_->runs[run];
    if (r.use_count() > 1) {
      auto copy = std::make_shared<Run>();
      copy->reserve(std::max(r->size() + 1, kRun));
      copy->insert(copy->end(), r->begin(), r->end());
      r = std::move(copy);
    }
    return r.get();
  }
  void own_all() {
    if (!runs_) return;
    for (std::size_t run = 0; run < runs_->runs.size(); ++run) own_run(run);
  }
  void split(std::size_t run) {
    Run& r = *runs_->runs[run];
    auto tail = std::make_shared<Run>();
    const auto half = r.begin() + static_cast<difference_type>(r.size() / 2);
    tail->reserve(kRun);
    std::move(half, r.end(), std::back_inserter(*tail));
    r.erase(half, r.end());
    runs_->runs.insert(runs_->runs.begin() + static_cast<difference_type>(run + 1), std::move(tail));
  }
  void renumber() {
    auto& ends = runs_->ends;
    ends.resize(runs_->runs.size());
    std::size_t total = 0;
    for (std::size_t run = 0; run < ends.size(); ++run) ends[run] = total += runs_->runs[run]->size();
  }

  std::shared_ptr<Runs> runs_;  // none: empty
};

template <class T, class Pred>
std::size_t erase_if(SharedList<T>& list, Pred pred) {
  return list.erase_if(std::move(pred));
}

}  // namespace brenvo::config
