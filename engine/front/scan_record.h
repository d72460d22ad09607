// The host's record of a scan: VKEngineCopyScans hands these out as VK::Scan, built from the
// scan's information record (scan/scan_ctx.h).
#pragma once

#include "foundation/cx_printf.h"
#include "foundation/vk_types.h"
#include "scan/scan_ctx.h"

class VKScanRecord : public VK::Scan {
 public:
  explicit VKScanRecord(const ScanInfo &record) : info(record) {
    key = record.key;
    serial = record.serial;
    char text[513];
    copy_bounded(text, sizeof text, record.name, sizeof record.name - 1);
    name = CX::String(text);
    copy_bounded(text, sizeof text, record.mediaName, sizeof record.mediaName - 1);
    mediaName = CX::String(text);
    slot = record.slot;
    state = record.state;
    scanType = record.scanType;
    readiness = record.readiness;
    mediaId = record.mediaId;
    matchScore = record.matchScore;
    startTime = record.startTime;
    stopTime = record.stopTime;
    diskUsage = record.diskUsage;
    stateName = CX::String(scan_ctx_state_display_name(record.state));
    typeName = CX::String(scan_ctx_type_display_name(record.scanType));
    readinessName = CX::String(scan_ctx_readiness_display_name(record.readiness));
  }
  ScanInfo info;
};
