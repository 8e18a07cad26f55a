// SPDX-License-Identifier: GPL-2.0-or-later
// Text kept in place, in a buffer of a bounded size: what the project's resident and one-shot
// programs handle of names, paths and lines, without the C++ runtime library, whose pages no
// other process of a small system shares with them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace gma950clock {

// Text of at most CAPACITY bytes (a longer one is cut).
template <std::size_t kCapacity_>
class BoundedText {
 public:
  static constexpr std::size_t kCapacity = kCapacity_;

  BoundedText() = default;
  explicit BoundedText(std::string_view text) { assign(text); }

  void assign(std::string_view text) {
    length_ = 0;
    append(text);
  }
  void append(std::string_view text) {
    const std::size_t room = kCapacity - length_;
    const std::size_t taken = text.size() < room ? text.size() : room;
    // An empty view may point nowhere, which memcpy must not be given even for nothing.
    if (taken > 0) std::memcpy(text_ + length_, text.data(), taken);
    length_ += taken;
    text_[length_] = '\0';
  }
  // Formats as printf does, after what is there.
  __attribute__((format(printf, 2, 3))) void appendf(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(text_ + length_, kCapacity + 1 - length_, format, arguments);
    va_end(arguments);
    if (written > 0) length_ += static_cast<std::size_t>(written) < kCapacity - length_ ? written : kCapacity - length_;
  }
  void clear() { assign({}); }

  std::string_view view() const { return {text_, length_}; }
  const char* c_str() const { return text_; }
  bool empty() const { return length_ == 0; }
  bool operator==(std::string_view other) const { return view() == other; }
  bool operator!=(std::string_view other) const { return view() != other; }

 private:
  char text_[kCapacity + 1] = {};
  std::size_t length_ = 0;
};

// The first LENGTH bytes of TEXT, or all of it: string_view's substr would throw where the runtime
// library is not there to catch.
inline std::string_view head(std::string_view text, std::size_t length) {
  return {text.data(), length < text.size() ? length : text.size()};
}

// TEXT without the first LENGTH bytes, or empty.
inline std::string_view tail(std::string_view text, std::size_t length) {
  return length < text.size() ? std::string_view(text.data() + length, text.size() - length) : std::string_view();
}

// LENGTH bytes of TEXT from AT on, or fewer where it ends first.
inline std::string_view slice(std::string_view text, std::size_t at, std::size_t length) {
  return head(tail(text, at), length);
}

inline bool startsWith(std::string_view text, std::string_view prefix) { return head(text, prefix.size()) == prefix; }

inline bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && tail(text, text.size() - suffix.size()) == suffix;
}

}  // namespace gma950clock
