// SPDX-License-Identifier: GPL-3.0-or-later
// The messages of a published recording (docs/fleet.md, and the JSON Schemas
// docs/ads1256-*.schema.json):
//
//   <topic>/block   one block of the file: its exact bytes (base64) at their
//                   offset, the file-wide number of its first sweep, and the
//                   rows read out of them (volts, codes, times, lost
//                   conversions) for dashboards and time-series stores
//   <topic>/status  retained: online or offline, the recording's settings and
//                   how far the broker has it (also the publisher's will)
//   <topic>/resend  a collector asks for the file again from an offset
//   <topic>/summary mean, minimum and maximum of each input over a while
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "recording.h"

namespace fleet {

inline constexpr const char* kBlockSchema = "ads1256-block/1";
inline constexpr const char* kStatusSchema = "ads1256-status/1";
inline constexpr const char* kResendSchema = "ads1256-resend/1";
inline constexpr const char* kSummarySchema = "ads1256-summary/1";

// The biggest block a collector takes, its payload as JSON.
inline constexpr size_t kMaxPayloadBytes = 16u << 20;

std::string base64(const char* bytes, size_t len);
bool unbase64(const std::string& text, std::string& bytes);

// A device id or a recording's name: what may stand as one directory or
// file name (letters, digits, '.', '-', '_', ':', not starting with '.').
bool safeName(const std::string& name);

struct Identity {
    std::string device;
    std::string recording;
    Form form = Form::Csv;
};

nlohmann::json runJson(const Run& run);

// The block of the units [first, last) read from `bytes` (the buffer the
// reader was given), which starts at `offset` of the file.
std::string blockPayload(const Identity& id, const Run& run, uint64_t offset, uint64_t firstSweep,
                         const char* bytes, const std::vector<Unit>& units, size_t first, size_t last);

struct Block {
    Identity id;
    uint64_t offset = 0;
    uint64_t firstSweep = 0;
    uint64_t sweeps = 0;
    std::string data;
};
// A block message read back, or why it is refused.
std::variant<Block, std::string> parseBlock(const char* payload, size_t len);

struct Position {
    uint64_t offset = 0;
    uint64_t firstSweep = 0;
};
// Reads a status (its device, recording, form and position) or a resend
// request; false when it is not one.
bool parseStatus(const char* payload, size_t len, Identity& id, Position& at, bool& online);
std::string resendPayload(const Identity& id, const Position& from);
bool parseResend(const char* payload, size_t len, Position& from);

} // namespace fleet
