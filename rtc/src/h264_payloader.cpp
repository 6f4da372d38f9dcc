#include "rtc/h264_payloader.hpp"

#include <algorithm>
#include <cstring>

namespace rtc {
namespace {

constexpr uint8_t kSps = 7, kPps = 8, kAud = 9, kStapA = 24, kFuA = 28;

// Start code at p: returns its length (3 or 4) or 0.
size_t start_code_at(std::span<const uint8_t> d, size_t p) {
  if (p + 3 <= d.size() && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) return 3;
  if (p + 4 <= d.size() && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) return 4;
  return 0;
}

// Walks an Annex B byte stream (ITU-T H.264 annex B) one NAL unit at a time.
class NalUnits {
 public:
  explicit NalUnits(std::span<const uint8_t> d) : d_(d), p_(start_code_at(d, 0)) {}
  // The next NAL unit, or an empty span at the end.
  std::span<const uint8_t> next() {
    while (p_ < d_.size()) {
      // Scan for the next 00 00 01; a preceding zero belongs to a 4-byte code.
      const size_t p = p_;
      size_t next = d_.size(), next_len = 0;
      // The 01 of a start code is rare in coded data: find it with memchr
      // and look back for the two zeros.
      for (size_t i = p + 2; i < d_.size();) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(d_.data() + i, 1, d_.size() - i));
        if (!one) break;
        const size_t j = size_t(one - d_.data());
        if (d_[j - 1] == 0 && d_[j - 2] == 0) {
          next = (j - 2 > p && d_[j - 3] == 0) ? j - 3 : j - 2;
          next_len = j + 1 - next;
          break;
        }
        i = j + 1;
      }
      size_t end = next;
      while (end > p && d_[end - 1] == 0 && next == d_.size()) --end;  // trailing zero bytes
      p_ = next == d_.size() ? d_.size() : next + next_len;
      if (end > p) return d_.subspan(p, end - p);
    }
    return {};
  }

 private:
  std::span<const uint8_t> d_;
  size_t p_;
};

// Collects the payloads as vectors, for the copying form.
class VectorSink final : public H264Payloader::Sink {
 public:
  explicit VectorSink(std::vector<std::vector<uint8_t>>& out) : out_(out) {}
  void add(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    auto& p = out_.emplace_back();
    p.reserve(head.size() + body.size());
    p.insert(p.end(), head.begin(), head.end());
    p.insert(p.end(), body.begin(), body.end());
  }

 private:
  std::vector<std::vector<uint8_t>>& out_;
};

}  // namespace

H264Payloader::H264Payloader(size_t max_payload) : max_payload_(std::max<size_t>(max_payload, 3)) {}

Result<std::vector<std::vector<uint8_t>>> H264Payloader::payload(std::span<const uint8_t> annex_b) {
  std::vector<std::vector<uint8_t>> out;
  VectorSink sink(out);
  if (auto n = payload(annex_b, sink); !n) return std::unexpected(n.error());
  return out;
}

Result<size_t> H264Payloader::payload(std::span<const uint8_t> annex_b, Sink& sink) {
  if (annex_b.empty()) return 0;
  if (start_code_at(annex_b, 0) == 0) return fail("H.264: access unit does not begin with a start code");
  size_t count = 0;
  NalUnits units(annex_b);
  for (auto nal = units.next(); !nal.empty(); nal = units.next()) {
    uint8_t type = nal[0] & 0x1f;
    if (type == kAud) continue;
    if (type == kSps) {
      sps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (type == kPps) {
      pps_.assign(nal.begin(), nal.end());
      continue;
    }
    count += flush_parameter_sets(sink);
    count += emit_nal(nal, sink);
  }
  return count;
}

// RFC 6184 section 5.7.1: STAP-A = header byte, then (16-bit size, NAL unit)*.
size_t H264Payloader::flush_parameter_sets(Sink& sink) {
  if (sps_.empty() && pps_.empty()) return 0;
  size_t count = 0;
  if (!sps_.empty() && !pps_.empty() && 1 + 2 + sps_.size() + 2 + pps_.size() <= max_payload_) {
    uint8_t nri = std::max(sps_[0] & 0x60, pps_[0] & 0x60);
    uint8_t f = (sps_[0] | pps_[0]) & 0x80;
    stap_.assign(1, uint8_t(f | nri | kStapA));
    for (const auto* ps : {&sps_, &pps_}) {
      stap_.push_back(uint8_t(ps->size() >> 8));
      stap_.push_back(uint8_t(ps->size()));
      stap_.insert(stap_.end(), ps->begin(), ps->end());
    }
    sink.add(stap_, {});
    count = 1;
  } else {
    if (!sps_.empty()) count += emit_nal(sps_, sink);
    if (!pps_.empty()) count += emit_nal(pps_, sink);
  }
  sps_.clear();
  pps_.clear();
  return count;
}

// Single NAL unit packet (section 5.6) or FU-A fragments (section 5.8).
size_t H264Payloader::emit_nal(std::span<const uint8_t> nal, Sink& sink) const {
  if (nal.size() <= max_payload_) {
    sink.add({}, nal);
    return 1;
  }
  const uint8_t indicator = uint8_t((nal[0] & 0xe0) | kFuA);
  const uint8_t type = nal[0] & 0x1f;
  const size_t chunk = max_payload_ - 2;
  size_t count = 0;
  for (size_t p = 1; p < nal.size(); p += chunk, ++count) {
    const size_t n = std::min(chunk, nal.size() - p);
    const uint8_t head[2] = {indicator, uint8_t((p == 1 ? 0x80 : 0) | (p + n == nal.size() ? 0x40 : 0) | type)};
    sink.add(head, nal.subspan(p, n));
  }
  return count;
}

}  // namespace rtc
