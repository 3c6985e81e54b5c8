// Test control of the simulated phone's PBAP server.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace btkit {

// Bytes per response page (default 4000).
void setPbapPageSize(std::size_t size);
// The requests the server got ("pullphonebook telecom/pb.vcf", ...) and its current folder.
std::vector<std::string> pbapRequests();
std::string pbapFolder();
// Stack thread: the phone drops the PBAP transport; with `reportRunning` a running operation is
// aborted first, without it the link is simply lost.
void pbapPhoneDisconnects(bool reportRunning = true);

namespace pbapcore {
void reset();
}  // namespace pbapcore

}  // namespace btkit
