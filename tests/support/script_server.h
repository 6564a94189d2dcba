// Plugin scripts served over HTTP on loopback, and the digest the platform publishes for them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/md5.h"

namespace testsupport {

// Lowercase hexadecimal MD5 of `data`, as a plugin item's ScriptMD5 carries it.
inline std::string Md5Hex(const std::string& data) { return common::Md5Hex(data); }

// Serves GET /scripts/NAME with the body put under NAME (404 for others) and counts the requests;
// over TLS when given a certificate and its key (PEM files).
class ScriptServer {
 public:
  ScriptServer() : ScriptServer(std::make_unique<httplib::Server>(), "http") {}
  ScriptServer(const std::string& certFile, const std::string& keyFile)
      : ScriptServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()), "https") {}

 private:
  ScriptServer(std::unique_ptr<httplib::Server> srv, const char* scheme) : srv_(std::move(srv)), scheme_(scheme) {
    srv_->Get(R"(/scripts/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      ++hits_[req.matches[1]];
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/x-shellscript");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 public:
  ~ScriptServer() {
    srv_->stop();
    thread_.join();
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  void put(const std::string& name, const std::string& body) {
    std::lock_guard lk(mu_);
    files_[name] = body;
  }
  int hits(const std::string& name) {
    std::lock_guard lk(mu_);
    return hits_[name];
  }
  int totalHits() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [k, v] : hits_) n += v;
    return n;
  }
  int port() const { return port_; }
  // The download base (plugin.wget) that serves the scripts.
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/scripts/"; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> hits_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
