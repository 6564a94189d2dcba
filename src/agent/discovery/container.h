// Short names of platform services and the instances currently known for each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "namesrv.pb.h"

namespace agent::discovery {

using NameNodeContent = kaltro::namesrv::NameNodeContent;

class NameContainer {
 public:
  void SetName(const std::string& shortName, const std::string& fullName, const NameNodeContent& record);
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                    const std::vector<NameNodeContent>& records);
  void ClearNameValues(const std::string& shortName);
  // One instance of the short name, picked at random.
  common::Status GetName(const std::string& shortName, std::string& ip, int& port) const;
  // Copies of every instance record of the short name, in list order.
  common::Status GetNameBatch(const std::string& shortName, std::vector<NameNodeContent>& out) const;
  // The current full names of a short name (for tests and diagnostics).
  std::vector<std::string> FullNames(const std::string& shortName) const;
  // The contents for debug lines: both maps, keys in order.
  std::string String() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC;
  std::map<std::string, std::vector<std::string>> MapNameValues;
};

// The process-wide container.
NameContainer& nameContainer();

// ip and port of one instance of the short name; nullopt (and an error line) when none is known.
std::optional<std::pair<std::string, int>> GetInstance(const std::string& shortName);
// Every instance record of the short name.
common::Status GetAllInstance(const std::string& shortName, std::vector<NameNodeContent>& out);

}  // namespace agent::discovery
