#pragma once
// RTCP packets the layer writes (sender report with SDES CNAME) and reads
// (receiver reports, NACK, PLI, FIR) - RFC 3550, 4585, 5104.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rtc/error.hpp"

namespace rtc::rtcp {

// True when the first bytes look like RTCP rather than RTP (RFC 5761 section 4).
bool is_rtcp(std::span<const uint8_t> packet);

struct SenderInfo {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed point
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

// A compound packet of one SR (no report blocks) and one SDES with CNAME.
std::vector<uint8_t> build_sender_report(const SenderInfo& info, const std::string& cname);
// Generic NACK (RFC 4585 section 6.2.1) for the given sequence numbers.
std::vector<uint8_t> build_nack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> seqs);
// PLI (RFC 4585 section 6.3.1).
std::vector<uint8_t> build_pli(uint32_t sender_ssrc, uint32_t media_ssrc);
// FIR (RFC 5104 section 4.3.1.1).
std::vector<uint8_t> build_fir(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t seq);

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;
  uint32_t highest_seq = 0;
  uint32_t jitter = 0;
};

struct Parsed {
  std::vector<SenderInfo> sender_reports;
  std::vector<ReportBlock> report_blocks;
  struct Nack {
    uint32_t media_ssrc;
    std::vector<uint16_t> seqs;
  };
  std::vector<Nack> nacks;
  std::vector<uint32_t> pli;  // media SSRCs
  std::vector<uint32_t> fir;  // media SSRCs
};

// Reads a compound packet. Unknown packet types are skipped; a packet whose
// header or length does not fit is an error (nothing partial is returned).
Result<Parsed> parse(std::span<const uint8_t> packet);

}  // namespace rtc::rtcp
