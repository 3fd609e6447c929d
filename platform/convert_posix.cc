// The converter on POSIX: the C library's iconv, in two steps through
// UTF-32 in the machine's byte order. A failure of the first step is input
// that is no character of the source set, one of the second a character
// the target has no place for. iconv's count of irreversible conversions
// counts as the second failure too: such a character was replaced.
#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/convert.h"

namespace corvane {
namespace platform {
namespace {

constexpr std::size_t kWideUnits = 8192;  // code points per step
constexpr std::size_t kUnit = 4;          // bytes of one UTF-32 code point
// The most bytes one character takes in any target set, shift sequences
// included; a step converts no more characters than the output can hold
// at this size, so the second step never runs out of room halfway.
constexpr std::size_t kMaxCharBytes = 16;
constexpr unsigned long kLastCodePoint = 0x10FFFF;

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Where wchar_t holds ISO 10646 code points in 32 bits (the GNU C library,
// musl), "WCHAR_T" is the C library's own form and costs one step less
// than the named UTF-32 forms, when its iconv knows the name; elsewhere
// UTF-32 in the machine's byte order.
const char* utf32_name() {
  const std::uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? "UTF-32LE" : "UTF-32BE";
}

const char* find_wide_name() {
#if defined(__STDC_ISO_10646__)
  if (sizeof(wchar_t) == kUnit) {
    const iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
    if (cd != kNoConverter) {
      iconv_close(cd);
      return "WCHAR_T";
    }
  }
#endif
  return utf32_name();
}

const char* wide_name() {
  static const char* const name = find_wide_name();
  return name;
}

class Descriptor {
 public:
  Descriptor(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Descriptor() {
    if (cd_ != kNoConverter) iconv_close(cd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  bool ok() const { return cd_ != kNoConverter; }
  // iconv(3) itself: (size_t)-1 with errno set, or the count of
  // irreversible conversions.
  std::size_t run(char** in, std::size_t* in_left, char** out, std::size_t* out_left) {
    return iconv(cd_, in, in_left, out, out_left);
  }
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

// Where a decoded code point came from: its bytes in the input of the
// current call, or (at == nullptr) the bytes kept in earlier_.
struct Origin {
  const char* at;
  std::size_t length;
};

// The most code points one piece of input gives at once: a character held
// back and the one after it, or a character that decodes into several.
constexpr std::size_t kChunkUnits = 8;
// What finish() writes at most: the held characters and a shift sequence.
constexpr std::size_t kFinishBytes = kChunkUnits * kMaxCharBytes + kMaxCharBytes;

class IconvConverter : public Converter {
 public:
  IconvConverter(const std::string& from, const std::string& to)
      : from_(from), to_(to), to_wide_(wide_name(), from), from_wide_(to, wide_name()) {
    if (ok()) probe_source();
  }

  bool ok() const { return to_wide_.ok() && from_wide_.ok(); }

  ConvertStop convert(const char** in, const char* in_end, char** out, char* out_end,
                      StopDetail* detail) override {
    if (!tracked_) return convert_plain(in, in_end, out, out_end, detail);
    if (ahead_in_use_) return convert_ahead(in, in_end, out, out_end, detail);
    return convert_tracked(in, in_end, out, out_end, detail);
  }

  ConvertStop finish(char** out, char* out_end, StopDetail* detail) override {
    if (!finishing_) {
      // The decoder gives out what it holds back, the encoder takes it,
      // then returns to its initial state; all of it is kept in finish_
      // until the output has room for it.
      finishing_ = true;
      finish_size_ = 0;
      call_begin_ = nullptr;
      pend_at_ = nullptr;
      count_ = done_ = 0;
      char* wide = wide_;
      std::size_t wide_left = kChunkUnits * kUnit;
      to_wide_.run(nullptr, nullptr, &wide, &wide_left);
      count_ = static_cast<std::size_t>(wide - wide_) / kUnit;
      if (ahead_in_use_) {
        // The same call, so that both decoders stay in one state.
        char* again = wide_;
        std::size_t again_left = kChunkUnits * kUnit;
        ahead_->run(nullptr, nullptr, &again, &again_left);
      }
      if (count_ > 0) {
        const Origin held = take_pend();
        for (std::size_t i = 0; i < count_; ++i) origins_[i] = held;
      }
      char* target = finish_;
      std::size_t target_left = sizeof finish_;
      char* units = wide_;
      std::size_t units_left = count_ * kUnit;
      errno = 0;
      const std::size_t encoded = from_wide_.run(&units, &units_left, &target, &target_left);
      if (encoded != 0) {
        const std::size_t index = encoded == kFailed
                                      ? static_cast<std::size_t>(units - wide_) / kUnit
                                      : first_irreversible(wide_ + count_ * kUnit);
        finishing_ = false;
        fill_detail(index, detail);
        count_ = done_ = 0;
        return ConvertStop::kCannotHold;
      }
      from_wide_.run(nullptr, nullptr, &target, &target_left);
      finish_size_ = static_cast<std::size_t>(target - finish_);
      count_ = done_ = 0;
    }
    if (static_cast<std::size_t>(out_end - *out) < finish_size_) return ConvertStop::kOutputFull;
    std::memcpy(*out, finish_, finish_size_);
    *out += finish_size_;
    finishing_ = false;
    clear_pend();
    return ConvertStop::kDone;
  }

  void reset() override {
    to_wide_.reset();
    if (ahead_ != nullptr) ahead_->reset();
    ahead_in_use_ = ahead_ != nullptr;
    from_wide_.reset();
    count_ = done_ = 0;
    decode_stop_ = 0;
    finishing_ = false;
    clear_pend();
  }

 private:
  // How the source set decodes: whether a decoder state is carried between
  // characters (shift sequences, or a character held back for a combining
  // mark), so that the place of a character is known only by following the
  // decoder itself. In an ASCII-based set without state every ASCII byte
  // is one code point at once, and no byte alone is held back.
  void probe_source() {
    Descriptor probe(wide_name(), from_);
    for (int c = 0; c < 0x100; ++c) {
      probe.reset();
      char byte = static_cast<char>(c);
      char* source = &byte;
      std::size_t source_left = 1;
      char unit[kChunkUnits * kUnit];
      char* target = unit;
      std::size_t target_left = sizeof unit;
      const std::size_t result = probe.run(&source, &source_left, &target, &target_left);
      const std::size_t units = static_cast<std::size_t>(target - unit) / kUnit;
      lag_byte_[c] = result != kFailed && source_left == 0 && units == 0;
      lags_ = lags_ || lag_byte_[c];
      if (c < 0x80 && (result != 0 || source_left != 0 || units != 1)) tracked_ = true;
    }
    tracked_ = tracked_ || lags_;
    if (tracked_ && !lags_) {
      ahead_ = std::make_unique<Descriptor>(wide_name(), from_);
      if (!ahead_->ok()) ahead_.reset();
      ahead_in_use_ = ahead_ != nullptr;
    }
  }

  // Sets with a shift state but no held characters, until a batch fails:
  // ahead_ decodes a batch in one call and the batch is written; then the
  // tracking decoder to_wide_ is given the very same call, so that it
  // stands where ahead_ does. A batch that ahead_ cannot decode cleanly is
  // done again by to_wide_ from its start, one piece at a time, with
  // convert_tracked(), which then goes on alone; a character the target
  // cannot hold is named by decoding its batch again the same way. So the
  // results are those of convert_tracked(), at the cost of two decodes
  // per batch instead of one call per character.
  ConvertStop convert_ahead(const char** in, const char* in_end, char** out, char* out_end,
                            StopDetail* detail) {
    while (*in < in_end) {
      const std::size_t room = static_cast<std::size_t>(out_end - *out);
      if (room < kChunkUnits * kMaxCharBytes) return ConvertStop::kOutputFull;
      // Less than the whole buffer: naming a failure decodes its batch
      // again, up to a piece past it.
      const std::size_t most = kWideUnits - kChunkUnits;
      const std::size_t units = room / kMaxCharBytes < most ? room / kMaxCharBytes : most;
      char* source = const_cast<char*>(*in);
      std::size_t source_left = static_cast<std::size_t>(in_end - *in);
      char* wide_end = wide_;
      std::size_t wide_left = units * kUnit;
      errno = 0;
      const std::size_t decoded = ahead_->run(&source, &source_left, &wide_end, &wide_left);
      const int error = decoded == kFailed ? errno : 0;
      const std::size_t count = static_cast<std::size_t>(wide_end - wide_) / kUnit;
      if ((decoded != kFailed && decoded > 0) ||
          (error != 0 && error != E2BIG && error != EINVAL) ||
          first_beyond_unicode(wide_end) < count) {
        ahead_in_use_ = false;
        return convert_tracked(in, in_end, out, out_end, detail);
      }
      char* wide = wide_;
      std::size_t wide_size = count * kUnit;
      char* target = *out;
      std::size_t target_left = room;
      errno = 0;
      const std::size_t encoded = from_wide_.run(&wide, &wide_size, &target, &target_left);
      const std::size_t written = static_cast<std::size_t>(wide - wide_) / kUnit;
      *out = target;
      if (encoded == kFailed && errno == E2BIG) {
        // A target whose characters are longer than kMaxCharBytes: to_wide_
        // decodes up to the first code point not written, which is kept for
        // convert_tracked() to write next.
        ahead_in_use_ = false;
        count_ = done_ = 0;
        if (written > 0) decode_tracked(in, source, written - 1 + kChunkUnits);
        done_ = written < count_ ? written : count_;
        for (std::size_t i = done_; i < count_; ++i) origins_[i] = {nullptr, 0};
        earlier_size_ = 0;
        return ConvertStop::kOutputFull;
      }
      if (encoded != 0) {
        const std::size_t index =
            encoded == kFailed ? written : first_irreversible(wide_ + count * kUnit);
        return name_failure(in, source, index, detail);
      }
      // to_wide_ follows with the same call; what it decodes is the same.
      char* again = const_cast<char*>(*in);
      std::size_t again_left = static_cast<std::size_t>(in_end - *in);
      char* again_end = wide_;
      std::size_t again_room = units * kUnit;
      to_wide_.run(&again, &again_left, &again_end, &again_room);
      *in = source;
      if (error == EINVAL) return ConvertStop::kIncomplete;
    }
    return ConvertStop::kDone;
  }

  // The target cannot hold the index-th code point that ahead_ decoded
  // from *in on: to_wide_, which stands at *in, decodes one piece at a
  // time up to it, to find its bytes, as convert_tracked() would.
  ConvertStop name_failure(const char** in, const char* batch_end, std::size_t index,
                           StopDetail* detail) {
    ahead_in_use_ = false;
    const unsigned long code_point = unit_at(index);
    count_ = done_ = 0;
    const char* at = *in;
    decode_tracked(&at, batch_end, index + kChunkUnits);
    if (count_ > index && unit_at(index) == code_point) {
      fill_detail(index, detail);
      *in = origins_[index].at;
    } else {
      detail->code_point = code_point;
      detail->length = 0;
    }
    count_ = done_ = 0;
    decode_stop_ = 0;
    return ConvertStop::kCannotHold;
  }

  // Stateless sets: the input is decoded a batch at a time, and where a
  // character starts is found by decoding again from the batch's start.
  ConvertStop convert_plain(const char** in, const char* in_end, char** out, char* out_end,
                            StopDetail* detail) {
    while (*in < in_end) {
      const std::size_t room = static_cast<std::size_t>(out_end - *out);
      if (room < kMaxCharBytes) return ConvertStop::kOutputFull;
      const std::size_t units =
          room / kMaxCharBytes < kWideUnits ? room / kMaxCharBytes : kWideUnits;
      const char* batch = *in;
      char* source = const_cast<char*>(*in);
      std::size_t source_left = static_cast<std::size_t>(in_end - *in);
      char* wide_end = wide_;
      std::size_t wide_left = units * kUnit;
      errno = 0;
      std::size_t decoded = to_wide_.run(&source, &source_left, &wide_end, &wide_left);
      int decode_error = decoded == kFailed ? errno : 0;
      const std::size_t beyond = first_beyond_unicode(wide_end);
      if (beyond * kUnit < static_cast<std::size_t>(wide_end - wide_)) {
        // The C library's own wide form takes 4-byte UTF-8 forms of values
        // past U+10FFFF (lead bytes F5 to F7), which are no characters.
        wide_end = wide_ + beyond * kUnit;
        source = const_cast<char*>(position_of(batch, in_end, beyond));
        decoded = 0;
        decode_error = EILSEQ;
      }

      char* wide = wide_;
      std::size_t wide_size = static_cast<std::size_t>(wide_end - wide_);
      char* target = *out;
      std::size_t target_left = room;
      errno = 0;
      const std::size_t encoded = from_wide_.run(&wide, &wide_size, &target, &target_left);
      if (encoded == kFailed && errno == E2BIG) {
        // A target whose characters are longer than kMaxCharBytes: what
        // fitted is kept, the rest is input again.
        *in = position_of(batch, in_end, static_cast<std::size_t>(wide - wide_) / kUnit);
        *out = target;
        return ConvertStop::kOutputFull;
      }
      if (encoded != 0) {
        // EILSEQ stops at the character; an irreversible conversion is
        // somewhere in the batch and is looked for one character at a time.
        const std::size_t index = encoded == kFailed
                                      ? static_cast<std::size_t>(wide - wide_) / kUnit
                                      : first_irreversible(wide_end);
        detail->code_point = unit_at(index);
        *in = position_of(batch, in_end, index);
        detail->length = static_cast<std::size_t>(position_of(*in, in_end, 1) - *in);
        copy_bytes(*in, detail);
        *out = target;
        return ConvertStop::kCannotHold;
      }
      *out = target;
      *in = source;
      if (decoded != kFailed && decoded > 0) {
        *in = position_of(batch, in_end, first_irreversible_input(batch, source));
        return ConvertStop::kInvalidInput;
      }
      if (decode_error == EILSEQ) return ConvertStop::kInvalidInput;
      if (decode_error == EINVAL) return ConvertStop::kIncomplete;
      // E2BIG: the UTF-32 buffer is full; go on with the next batch.
    }
    return ConvertStop::kDone;
  }

  // Sets with a decoder state: the real decoder is given the input one
  // piece at a time, each piece the fewest bytes it takes in, so that each
  // code point is known to come from the piece (or, when the decoder held
  // a character back, from the pieces before) that gave it.
  ConvertStop convert_tracked(const char** in, const char* in_end, char** out, char* out_end,
                              StopDetail* detail) {
    call_begin_ = *in;
    pend_at_ = nullptr;
    for (;;) {
      if (done_ < count_) {
        const ConvertStop stop = encode_tracked(in, out, out_end, detail);
        if (stop != ConvertStop::kDone) return stop;
      }
      if (decode_stop_ != 0) {
        const int stop = decode_stop_;
        decode_stop_ = 0;
        return stop == EINVAL ? ConvertStop::kIncomplete : ConvertStop::kInvalidInput;
      }
      if (*in == in_end) return ConvertStop::kDone;
      const std::size_t room = static_cast<std::size_t>(out_end - *out);
      // Room for the most one piece of input may give, so that what is
      // decoded is always written in this call, with its bytes at hand.
      if (room < kChunkUnits * kMaxCharBytes) return ConvertStop::kOutputFull;
      const std::size_t units =
          room / kMaxCharBytes < kWideUnits ? room / kMaxCharBytes : kWideUnits;
      count_ = done_ = 0;
      decode_stop_ = decode_tracked(in, in_end, units);
    }
  }

  // Decodes from *in into wide_ until it holds limit code points or the
  // input ends; returns 0, or EILSEQ or EINVAL with *in at the bytes that
  // are no character or that the input cuts short.
  int decode_tracked(const char** in, const char* in_end, std::size_t limit) {
    while (*in < in_end && count_ + kChunkUnits <= limit) {
      const std::size_t available = static_cast<std::size_t>(in_end - *in);
      // Room for one code point: a decoder that looked ahead past an ESC
      // would otherwise give the characters after it in the same piece. A
      // decoder that holds characters back may give two at once.
      std::size_t room = lags_ ? kChunkUnits : 1;
      for (std::size_t size = 1;; ++size) {
        char* source = const_cast<char*>(*in);
        std::size_t source_left = size;
        char* wide = wide_ + count_ * kUnit;
        std::size_t wide_left = room * kUnit;
        errno = 0;
        const std::size_t result = to_wide_.run(&source, &source_left, &wide, &wide_left);
        const int error = result == kFailed ? errno : 0;
        const std::size_t used = size - source_left;
        if (used == 0) {
          if (error == E2BIG && room < kChunkUnits) {
            // One character of several code points.
            room = kChunkUnits;
            --size;
            continue;
          }
          if (error == EINVAL && size < available) continue;
          return error == EINVAL ? EINVAL : EILSEQ;
        }
        if (result != kFailed && result > 0) return EILSEQ;  // decoded only irreversibly
        const std::size_t produced =
            static_cast<std::size_t>(wide - (wide_ + count_ * kUnit)) / kUnit;
        for (std::size_t i = 0; i < produced; ++i) {
          if (unit_at(count_ + i) > kLastCodePoint) return EILSEQ;
        }
        attribute(*in, used, produced);
        *in += used;
        break;
      }
    }
    return 0;
  }

  // Records where the produced code points just decoded from [at, at +
  // used) came from. A decoder that holds characters back gives a held
  // character out when the next piece shows it takes no combining mark.
  void attribute(const char* at, std::size_t used, std::size_t produced) {
    Origin* origin = origins_ + count_;
    count_ += produced;
    if (!lags_) {
      for (std::size_t i = 0; i < produced; ++i) origin[i] = {at, used};
      return;
    }
    const bool piece_held = used == 1 && lag_byte_[static_cast<unsigned char>(*at)];
    if (!pending_) {
      for (std::size_t i = 0; i < produced; ++i) origin[i] = {at, used};
      if (produced == 0) add_pend(at, used);
      return;
    }
    if (produced == 0 || (produced == 1 && !piece_held)) {
      // A combining mark joins the held character; given out or held on.
      add_pend(at, used);
      if (produced == 1) origin[0] = take_pend();
      return;
    }
    origin[0] = take_pend();
    for (std::size_t i = 1; i < produced; ++i) origin[i] = {at, used};
    if (produced == 1) add_pend(at, used);
  }

  void add_pend(const char* at, std::size_t used) {
    if (!pending_) {
      pending_ = true;
      pend_size_ = 0;
      pend_at_ = at;
    }
    for (std::size_t i = 0; i < used && pend_size_ < kStopBytes; ++i) pend_[pend_size_++] = at[i];
    pend_length_ =
        pend_at_ != nullptr ? static_cast<std::size_t>(at + used - pend_at_) : pend_size_;
  }

  Origin take_pend() {
    Origin origin{pend_at_, pend_at_ != nullptr ? pend_length_ : pend_size_};
    if (pend_at_ == nullptr) {
      std::memcpy(earlier_, pend_, pend_size_);
      earlier_size_ = pend_size_;
    }
    clear_pend();
    return origin;
  }

  void clear_pend() {
    pending_ = false;
    pend_size_ = pend_length_ = 0;
    pend_at_ = nullptr;
  }

  ConvertStop encode_tracked(const char** in, char** out, char* out_end, StopDetail* detail) {
    char* wide = wide_ + done_ * kUnit;
    std::size_t wide_size = (count_ - done_) * kUnit;
    char* target = *out;
    std::size_t target_left = static_cast<std::size_t>(out_end - *out);
    errno = 0;
    const std::size_t encoded = from_wide_.run(&wide, &wide_size, &target, &target_left);
    const int error = encoded == kFailed ? errno : 0;
    *out = target;
    const std::size_t stop = static_cast<std::size_t>(wide - wide_) / kUnit;
    if (encoded == kFailed && error == E2BIG) {
      // Longer characters than kMaxCharBytes: the rest is written by the
      // next call, from the decoded code points kept here.
      done_ = stop;
      for (std::size_t i = done_; i < count_; ++i) origins_[i] = {nullptr, 0};
      earlier_size_ = 0;
      return ConvertStop::kOutputFull;
    }
    if (encoded != 0) {
      const std::size_t index =
          encoded == kFailed ? stop : first_irreversible(wide_ + count_ * kUnit);
      fill_detail(index, detail);
      const Origin& origin = origins_[index];
      *in = origin.at != nullptr ? origin.at : call_begin_;
      count_ = done_ = 0;
      decode_stop_ = 0;
      return ConvertStop::kCannotHold;
    }
    done_ = count_;
    return ConvertStop::kDone;
  }

  void fill_detail(std::size_t index, StopDetail* detail) const {
    detail->code_point = unit_at(index);
    const Origin& origin = origins_[index];
    detail->length = origin.length < kStopBytes ? origin.length : kStopBytes;
    if (origin.at != nullptr) {
      std::memcpy(detail->bytes, origin.at, detail->length);
    } else {
      if (detail->length > earlier_size_) detail->length = earlier_size_;
      std::memcpy(detail->bytes, earlier_, detail->length);
    }
  }

  static void copy_bytes(const char* at, StopDetail* detail) {
    if (detail->length > kStopBytes) detail->length = kStopBytes;
    std::memcpy(detail->bytes, at, detail->length);
  }

  // The index of the first code point of wide_[0, end) past Unicode's
  // last, or the count of code points.
  std::size_t first_beyond_unicode(const char* end) const {
    const std::size_t count = static_cast<std::size_t>(end - wide_) / kUnit;
    for (std::size_t i = 0; i < count; ++i) {
      if (unit_at(i) > kLastCodePoint) return i;
    }
    return count;
  }

  unsigned long unit_at(std::size_t index) const {
    std::uint32_t unit;
    std::memcpy(&unit, wide_ + index * kUnit, kUnit);
    return unit;
  }

  // The index of the first code point of wide_[0, end) that the target
  // set takes only irreversibly.
  std::size_t first_irreversible(const char* end) {
    Descriptor probe(to_, wide_name());
    std::size_t index = 0;
    for (const char* p = wide_; p < end; p += kUnit, ++index) {
      char* unit = const_cast<char*>(p);
      std::size_t unit_left = kUnit;
      char bytes[kMaxCharBytes * 4];
      char* target = bytes;
      std::size_t target_left = sizeof bytes;
      if (probe.run(&unit, &unit_left, &target, &target_left) != 0) return index;
    }
    return index;
  }

  // The index of the first character of [begin, end) that decodes only
  // irreversibly.
  std::size_t first_irreversible_input(const char* begin, const char* end) {
    Descriptor probe(wide_name(), from_);
    char* source = const_cast<char*>(begin);
    std::size_t source_left = static_cast<std::size_t>(end - begin);
    for (std::size_t index = 0; source_left > 0; ++index) {
      char unit[kUnit];
      char* target = unit;
      std::size_t target_left = kUnit;
      const std::size_t result = probe.run(&source, &source_left, &target, &target_left);
      if (result != kFailed && result > 0) return index;
      if (result == kFailed && errno != E2BIG) return index;
    }
    return 0;
  }

  // Where the index-th character of the input from begin starts: the input
  // decoded once more, one character at a time. Right for sets without a
  // decoder state only.
  const char* position_of(const char* begin, const char* end, std::size_t index) {
    Descriptor probe(wide_name(), from_);
    char* source = const_cast<char*>(begin);
    std::size_t source_left = static_cast<std::size_t>(end - begin);
    for (std::size_t i = 0; i < index && source_left > 0; ++i) {
      char unit[kUnit];
      char* target = unit;
      std::size_t target_left = kUnit;
      if (probe.run(&source, &source_left, &target, &target_left) == kFailed && errno != E2BIG) {
        break;
      }
    }
    return source;
  }

  std::string from_;
  std::string to_;
  Descriptor to_wide_;
  Descriptor from_wide_;
  bool tracked_ = false;  // the source set has a decoder state
  // For a tracked set that holds nothing back: the decoder that runs a
  // batch ahead of to_wide_, and whether it is in step with it.
  std::unique_ptr<Descriptor> ahead_;
  bool ahead_in_use_ = false;
  bool lags_ = false;          // its decoder holds characters back
  bool lag_byte_[0x100] = {};  // the bytes it holds back alone
  std::size_t count_ = 0;      // code points in wide_ (tracked sets)
  std::size_t done_ = 0;       // of which written
  int decode_stop_ = 0;        // why decoding stopped, once they are written
  const char* call_begin_ = nullptr;
  bool pending_ = false;           // the decoder holds a character back
  const char* pend_at_ = nullptr;  // where it starts in this call's input, or nullptr
  std::size_t pend_length_ = 0;    // its bytes from pend_at_
  char pend_[kStopBytes];          // its first bytes
  std::size_t pend_size_ = 0;
  char earlier_[kStopBytes];  // the bytes of a character held from an earlier call
  std::size_t earlier_size_ = 0;
  bool finishing_ = false;
  char finish_[kFinishBytes];
  std::size_t finish_size_ = 0;
  Origin origins_[kWideUnits];
  alignas(kUnit) char wide_[kWideUnits * kUnit];
};

}  // namespace

ConverterNaming converter_naming() { return ConverterNaming::kIconv; }

std::unique_ptr<Converter> open_converter(const std::string& from, const std::string& to) {
  auto converter = std::make_unique<IconvConverter>(from, to);
  if (!converter->ok()) return nullptr;
  return converter;
}

}  // namespace platform
}  // namespace corvane
