// The maintenance slot: one restore, reset, 701 collection pause or update
// hand-over at a time, process-wide.
// Thread-safe: one flag under its own mutex.
#pragma once

namespace veko::backup_restore {

// True when the slot was free and is now taken by the caller.
bool try_begin_maintenance();
void end_maintenance();

// The slot for one scope: taken when `taken()`, given back on destruction unless
// kept (a critical failure keeps it until the process restarts).
class MaintenanceSlot {
 public:
  MaintenanceSlot() : taken_(try_begin_maintenance()) {}
  MaintenanceSlot(const MaintenanceSlot&) = delete;
  MaintenanceSlot& operator=(const MaintenanceSlot&) = delete;
  ~MaintenanceSlot() {
    if (taken_ && !kept_) end_maintenance();
  }
  bool taken() const { return taken_; }
  void keep_taken() { kept_ = true; }

 private:
  bool taken_;
  bool kept_ = false;
};

}  // namespace veko::backup_restore
