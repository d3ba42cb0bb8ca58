// Dense codes of the keys samples are grouped by, each new key the next
// code, in the order first seen. The table is asked as little as the
// samples allow: a run names a few kernels and operations, mostly of
// different lengths, so the last text of each length is kept at hand and
// compared first; a number key (a tile, a phase, an epoch) is looked up only
// when it differs from the one before, as samples come tile by tile and in
// order. The table compares against copies of its texts kept side by side:
// the first sample of each key lies anywhere in a mapped report (a long run
// names thousands of operations, spread over megabytes), and comparing
// there costs a cache and TLB miss per lookup.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace vorn_package::detail {

template <class K>
class KeyCodes {
 public:
  // Codes start at `first`: where the keys are appended to a list that
  // already holds some.
  explicit KeyCodes(std::uint32_t first = 0) : first_(first) {}

  std::uint32_t operator()(K key) {
    if constexpr (kText) {
      Recent& recent = recent_[key.size() % recent_.size()];
      if (recent.known && recent.key == key) return recent.code;
      recent = {key, lookup(key), true};
      return recent.code;
    } else {
      if (!last_.known || last_.key != key) last_ = {key, lookup(key), true};
      return last_.code;
    }
  }

  // Every key met, in the order of their codes (from `first`); a text is
  // its first sample's, as long-lived as what the samples were read from.
  const std::vector<K>& keys() const noexcept { return keys_; }
  std::vector<K>& keys() noexcept { return keys_; }

 private:
  struct Recent {
    K key{};
    std::uint32_t code = 0;
    bool known = false;
  };

  std::uint32_t lookup(K key) {
    if constexpr (kText) {
      if (auto at = codes_.find(key); at != codes_.end()) return at->second;
      const auto code = first_ + static_cast<std::uint32_t>(keys_.size());
      codes_.emplace(kept(key), code);
      keys_.push_back(key);
      return code;
    } else {
      auto [at, added] = codes_.try_emplace(key, first_ + static_cast<std::uint32_t>(keys_.size()));
      if (added) keys_.push_back(key);
      return at->second;
    }
  }

  // A copy of a text in blocks that never move.
  std::string_view kept(std::string_view text) {
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    if (text.size() > room_) {
      const std::size_t size = std::max(kBlock, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    if (!text.empty()) std::memcpy(next_, text.data(), text.size());
    const std::string_view copy(next_, text.size());
    next_ += text.size();
    room_ -= text.size();
    return copy;
  }

  std::uint32_t first_;
  std::vector<K> keys_;
  absl::flat_hash_map<K, std::uint32_t> codes_;
  struct None {};
  static constexpr bool kText = std::is_same_v<K, std::string_view>;
  [[no_unique_address]] std::conditional_t<kText, std::array<Recent, 64>, None> recent_{};  // texts, by length
  [[no_unique_address]] std::conditional_t<kText, None, Recent> last_{};                    // numbers
  std::vector<std::unique_ptr<char[]>> blocks_;  // the table's texts
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace vorn_package::detail
