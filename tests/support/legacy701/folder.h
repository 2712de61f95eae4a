// A legacy 701 installation written from a table: the client folder 701Vuzodo
// (Default.usr, .zon, .hol, SpecialHoliday.hol, .grp, .dgn, .dor) and the server
// folder 701Savelo (PollingNode.txt, Default.IDName, daily .dut and history .msg
// files holding the controller simulator's event replies). Written from the
// file layouts alone, so a reader that slips on a byte fails instead of agreeing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/simulator/records.h"

namespace veko::test {

struct Legacy701Person {
  std::uint16_t user_no = 0;
  std::string name{}, emp_id{}, alias{};
  std::uint32_t card = 0;
  std::uint16_t pin = 0;
};

struct Legacy701Zone {
  unsigned idx = 0;
  unsigned link = 0, level = 0;
  bool holiday = false;
  std::array<std::pair<std::uint16_t, std::uint16_t>, 7> days{};
};

struct Legacy701Group {
  unsigned number = 0;
  std::string name{};
  std::vector<unsigned> doors{};
};

struct Legacy701Controller {
  unsigned area = 0, station = 0;
  std::string name{};
};

struct Legacy701Event {
  sim::EventRecord record;
  sim::ClockReading received{26, 3, 9, 7, 5, 30, 2};
};

struct Legacy701Table {
  std::vector<Legacy701Person> persons;
  std::vector<Legacy701Zone> zones;
  std::vector<std::pair<unsigned, unsigned>> holidays, special_holidays;
  std::map<unsigned, std::string> door_names;
  std::vector<Legacy701Group> groups;
  std::vector<Legacy701Controller> controllers;
  // "YYYYMMDD" -> (user number, minutes of up to eight slots)
  std::map<std::string, std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>>> punches;
  std::map<std::string, std::vector<Legacy701Event>> events;
};

struct Legacy701Folders {
  std::string client_dir, server_dir;
};

// A fresh folder under /srv, where the folder rules let a 701 folder be read
// on this platform; removed with everything in it.
class Legacy701Root {
 public:
  Legacy701Root();
  ~Legacy701Root();
  Legacy701Root(const Legacy701Root&) = delete;
  Legacy701Root& operator=(const Legacy701Root&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes "701Vuzodo" and "701Savelo" under `root`; a table part left empty writes no file.
Legacy701Folders write_701_folder(const std::string& root, const Legacy701Table& table);

// One 100-byte .msg record of the event.
std::string msg_record(const Legacy701Event& e);
// UTF-16LE of UTF-8 text (BMP), padded with zeros to `bytes`.
std::string utf16_window(const std::string& text, std::size_t bytes);

}  // namespace veko::test
