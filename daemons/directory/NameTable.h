// SPDX-License-Identifier: MIT
// The directory's names in code-unit order, each with its value: sorted blocks of at most kBlock
// names side by side, so that a name costs its slot and not a tree node of its own as well (the
// directory holds them by the hundred thousand). A lookup is two binary searches; an insertion or
// removal moves at most a block's slots.
//
// Contract: like an ordered map for the few operations the directory uses. Any insertion or
// removal invalidates every iterator but the one erase() returns; values are moved, so nothing
// may keep a pointer into the table across a change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "zyvel/text.h"

namespace zyvel {

template <typename V>
class NameTable {
 public:
  using value_type = std::pair<String16, V>;
  using Block = std::vector<value_type>;
  // A block splits in two when full; one under a quarter full takes its next one in when both fit
  // in three quarters of a block, so that removals leave no trail of nearly empty blocks.
  static constexpr size_t kBlock = 128;

  template <typename Table, typename Value>
  class Iterator {
   public:
    Iterator() = default;
    Iterator(Table* table, size_t block, size_t slot) : table_(table), block_(block), slot_(slot) {}
    Value& operator*() const { return table_->blocks_[block_][slot_]; }
    Value* operator->() const { return &**this; }
    Iterator& operator++() {
      if (++slot_ == table_->blocks_[block_].size()) {
        ++block_;
        slot_ = 0;
      }
      return *this;
    }
    bool operator==(const Iterator& other) const {
      return block_ == other.block_ && slot_ == other.slot_;
    }

   private:
    friend class NameTable;
    Table* table_ = nullptr;
    size_t block_ = 0;
    size_t slot_ = 0;
  };
  using iterator = Iterator<NameTable, value_type>;
  using const_iterator = Iterator<const NameTable, const value_type>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return {this, 0, 0}; }
  iterator end() { return {this, blocks_.size(), 0}; }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, blocks_.size(), 0}; }

  // The first name not before `name`, and the first after it.
  iterator lower_bound(const String16& name) { return bound<iterator>(this, name, false); }
  iterator upper_bound(const String16& name) { return bound<iterator>(this, name, true); }
  const_iterator lower_bound(const String16& name) const {
    return bound<const_iterator>(this, name, false);
  }
  const_iterator upper_bound(const String16& name) const {
    return bound<const_iterator>(this, name, true);
  }
  iterator find(const String16& name) { return found(lower_bound(name), name); }
  const_iterator find(const String16& name) const { return found(lower_bound(name), name); }
  size_t count(const String16& name) const { return find(name) == end() ? 0 : 1; }

  // As a map's: the name's slot, and whether it was made now (else it stays as it was).
  std::pair<iterator, bool> emplace(const String16& name, V value) {
    iterator at = lower_bound(name);
    if (at != end() && at->first == name) return {at, false};
    if (blocks_.empty()) {
      blocks_.emplace_back().reserve(kBlock);
      at = begin();
    } else if (at == end()) {
      at = {this, blocks_.size() - 1, blocks_.back().size()};
    }
    if (blocks_[at.block_].size() == kBlock && at.block_ + 1 < blocks_.size() &&
        blocks_[at.block_ + 1].size() < kBlock) {
      // A full block gives its last name to the next one when that has room: names arrive in
      // runs, and a split at each would leave the blocks half empty.
      Block& full = blocks_[at.block_];
      Block& next = blocks_[at.block_ + 1];
      if (at.slot_ == kBlock) {
        at = {this, at.block_ + 1, 0};
      } else {
        next.insert(next.begin(), std::move(full.back()));
        full.pop_back();
      }
    } else if (blocks_[at.block_].size() == kBlock && at.block_ > 0 && at.slot_ > 0 &&
               blocks_[at.block_ - 1].size() < kBlock) {
      // Or its first to the one before.
      Block& full = blocks_[at.block_];
      blocks_[at.block_ - 1].push_back(std::move(full.front()));
      full.erase(full.begin());
      --at.slot_;
    }
    if (blocks_[at.block_].size() == kBlock) {
      // Split: the upper half moves to a new block after this one.
      Block upper;
      upper.reserve(kBlock);
      Block& full = blocks_[at.block_];
      std::move(full.begin() + kBlock / 2, full.end(), std::back_inserter(upper));
      full.erase(full.begin() + kBlock / 2, full.end());
      blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(at.block_) + 1, std::move(upper));
      if (at.slot_ > kBlock / 2) {
        ++at.block_;
        at.slot_ -= kBlock / 2;
      }
    }
    Block& block = blocks_[at.block_];
    block.emplace(block.begin() + static_cast<ptrdiff_t>(at.slot_), name, std::move(value));
    ++size_;
    return {at, true};
  }

  // Takes the name at `at` out; the name after it.
  iterator erase(iterator at) {
    Block& block = blocks_[at.block_];
    block.erase(block.begin() + static_cast<ptrdiff_t>(at.slot_));
    --size_;
    if (block.empty()) {
      blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(at.block_));
      return {this, at.block_, 0};
    }
    if (at.block_ + 1 < blocks_.size() && block.size() < kBlock / 4 &&
        block.size() + blocks_[at.block_ + 1].size() <= kBlock * 3 / 4) {
      // The next block's names join this one's end: `at` still names the one after the removed.
      Block& next = blocks_[at.block_ + 1];
      std::move(next.begin(), next.end(), std::back_inserter(block));
      blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(at.block_) + 1);
    }
    if (at.slot_ == block.size()) return {this, at.block_ + 1, 0};
    return at;
  }
  size_t erase(const String16& name) {
    iterator at = find(name);
    if (at == end()) return 0;
    erase(at);
    return 1;
  }

 private:
  template <typename It, typename Table>
  static It bound(Table* table, const String16& name, bool after) {
    auto& blocks = table->blocks_;
    // The first block whose last name is not before (or, for `after`, is after) `name`.
    auto block = std::partition_point(blocks.begin(), blocks.end(), [&](const Block& b) {
      return after ? !(name < b.back().first) : b.back().first < name;
    });
    if (block == blocks.end()) return It(table, blocks.size(), 0);
    auto slot = std::partition_point(block->begin(), block->end(), [&](const value_type& v) {
      return after ? !(name < v.first) : v.first < name;
    });
    return It(table, static_cast<size_t>(block - blocks.begin()),
              static_cast<size_t>(slot - block->begin()));
  }
  template <typename It>
  static It found(It at, const String16& name) {
    return at != It(at.table_, at.table_->blocks_.size(), 0) && at->first == name
               ? at
               : It(at.table_, at.table_->blocks_.size(), 0);
  }

  std::vector<Block> blocks_;  // none empty
  size_t size_ = 0;
};

}  // namespace zyvel
