#include "rtc/h264_payloader.hpp"

#include <algorithm>

namespace rtc {
namespace {

constexpr uint8_t kSps = 7, kPps = 8, kAud = 9, kStapA = 24, kFuA = 28;

// Start code at p: returns its length (3 or 4) or 0.
size_t start_code_at(std::span<const uint8_t> d, size_t p) {
  if (p + 3 <= d.size() && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) return 3;
  if (p + 4 <= d.size() && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) return 4;
  return 0;
}

// Splits an Annex B byte stream (ITU-T H.264 annex B) into NAL units.
std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> d) {
  std::vector<std::span<const uint8_t>> out;
  size_t begin = start_code_at(d, 0);
  size_t p = begin;
  while (p < d.size()) {
    // Scan for the next 00 00 01; a preceding zero belongs to a 4-byte code.
    size_t next = d.size(), next_len = 0;
    for (size_t i = p; i + 3 <= d.size(); ++i) {
      if (d[i + 2] > 1) {
        i += 2;
        continue;
      }
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
        next = (i > p && d[i - 1] == 0) ? i - 1 : i;
        next_len = i + 3 - next;
        break;
      }
    }
    size_t end = next;
    while (end > p && d[end - 1] == 0 && next == d.size()) --end;  // trailing zero bytes
    if (end > p) out.push_back(d.subspan(p, end - p));
    if (next == d.size()) break;
    p = next + next_len;
  }
  return out;
}

}  // namespace

H264Payloader::H264Payloader(size_t max_payload) : max_payload_(std::max<size_t>(max_payload, 3)) {}

Result<std::vector<std::vector<uint8_t>>> H264Payloader::payload(std::span<const uint8_t> annex_b) {
  std::vector<std::vector<uint8_t>> out;
  if (annex_b.empty()) return out;
  if (start_code_at(annex_b, 0) == 0) return fail("H.264: access unit does not begin with a start code");
  for (auto nal : split_nal_units(annex_b)) {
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
    flush_parameter_sets(out);
    emit_nal(nal, out);
  }
  return out;
}

// RFC 6184 section 5.7.1: STAP-A = header byte, then (16-bit size, NAL unit)*.
void H264Payloader::flush_parameter_sets(std::vector<std::vector<uint8_t>>& out) {
  if (sps_.empty() && pps_.empty()) return;
  if (!sps_.empty() && !pps_.empty() && 1 + 2 + sps_.size() + 2 + pps_.size() <= max_payload_) {
    uint8_t nri = std::max(sps_[0] & 0x60, pps_[0] & 0x60);
    uint8_t f = (sps_[0] | pps_[0]) & 0x80;
    std::vector<uint8_t> stap{uint8_t(f | nri | kStapA)};
    for (const auto* ps : {&sps_, &pps_}) {
      stap.push_back(uint8_t(ps->size() >> 8));
      stap.push_back(uint8_t(ps->size()));
      stap.insert(stap.end(), ps->begin(), ps->end());
    }
    out.push_back(std::move(stap));
  } else {
    if (!sps_.empty()) emit_nal(sps_, out);
    if (!pps_.empty()) emit_nal(pps_, out);
  }
  sps_.clear();
  pps_.clear();
}

// Single NAL unit packet (section 5.6) or FU-A fragments (section 5.8).
void H264Payloader::emit_nal(std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) const {
  if (nal.size() <= max_payload_) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  uint8_t indicator = uint8_t((nal[0] & 0xe0) | kFuA);
  uint8_t type = nal[0] & 0x1f;
  size_t chunk = max_payload_ - 2;
  for (size_t p = 1; p < nal.size(); p += chunk) {
    size_t n = std::min(chunk, nal.size() - p);
    std::vector<uint8_t> fu;
    fu.reserve(n + 2);
    fu.push_back(indicator);
    fu.push_back(uint8_t((p == 1 ? 0x80 : 0) | (p + n == nal.size() ? 0x40 : 0) | type));
    fu.insert(fu.end(), nal.begin() + p, nal.begin() + p + n);
    out.push_back(std::move(fu));
  }
}

}  // namespace rtc
