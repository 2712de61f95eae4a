// A stand-in for the national open-data catalogue on 127.0.0.1: answers
// GET /api/v2/rest/dataset/{id} with a distribution list the test sets, and GET
// of the files that list names, with bytes the test builds. Every request is
// logged. Built on the scripted peer; shares nothing with the payroll code.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http/scripted_peer.h"

namespace veko::test {

struct CatalogueResourceEntry {
  std::string description;  // resourceDescription
  std::string format;       // resourceFormat ("JSON", "CSV")
  std::string url;          // resourceDownloadUrl, as listed
};

class StandInCatalogue {
 public:
  StandInCatalogue();

  std::string base_url() const { return peer_.base_url(); }
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const { return base_url() + path; }

  // The distribution list of a dataset.
  void set_dataset(const std::string& id, const std::vector<CatalogueResourceEntry>& resources);
  // The whole answer of a dataset, as raw body text.
  void set_dataset_body(const std::string& id, std::string body);
  // A file served at `path` with status 200.
  void set_file(const std::string& path, std::string bytes, std::string content_type = "application/json");

  std::vector<PeerRequest> requests() const { return peer_.requests(); }
  std::size_t request_count() const { return peer_.request_count(); }

 private:
  PeerReply answer(const PeerRequest& request);

  mutable std::mutex mu_;
  std::map<std::string, std::string> datasets_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  ScriptedPeer peer_;
};

// A TLS listener on 127.0.0.1 with a freshly made self-signed certificate that
// no client trusts; it completes nothing beyond the handshake attempt.
class UntrustedTlsPeer {
 public:
  UntrustedTlsPeer();
  ~UntrustedTlsPeer();
  UntrustedTlsPeer(const UntrustedTlsPeer&) = delete;
  UntrustedTlsPeer& operator=(const UntrustedTlsPeer&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  int handshakes() const;

 private:
  void serve();

  struct State;
  State* state_;
};

}  // namespace veko::test
