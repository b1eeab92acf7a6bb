/*
 * Attaches an image file to a free loop device and waits for the kernel to let go of it again. The
 * constructor picks a device and configures it in one ioctl; the open handle_ then keeps the
 * automatically cleared device attached. Detaching is judged by the backing file that sysfs
 * reports, since closing the handle does not mean that the kernel has finished.
 */
#include "sandbox/LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "VantrelOS/WholeFile.h"

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

std::string deviceName(const std::string& device) {
  return std::filesystem::path(device).filename().string();
}

}  // namespace

std::string loopBackingFile(const std::string& device) {
  try {
    auto text = VantrelOS::readWholeFile("/sys/block/" + deviceName(device) + "/loop/backing_file");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (const std::exception&) {
    // An unattached device has no such entry in sysfs, so a failed read counts as not attached.
    return {};
  }
}

bool detachLoopDevice(const std::string& device, const std::string& backingFile,
                      std::chrono::milliseconds limit) {
  // An empty name, or a device that now backs another file, leaves nothing to detach, so a reused
  // number is left alone.
  if (backingFile.empty() || loopBackingFile(device) != backingFile) return true;
  VantrelOS::UniqueDescriptor handle(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (handle.valid()) ::ioctl(handle.get(), LOOP_CLR_FD, 0);
  handle.reset();
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  while (loopBackingFile(device) == backingFile) {
    // With the default limit of zero, the state is looked at once here and the call returns
    // without sleeping.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // Pauses double from 200 microseconds (400, 800 and so on up to 12800) and then stay at 20
    // milliseconds.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

LoopDevice::LoopDevice(const std::filesystem::path& file, bool readOnly, bool directIO) {
  VantrelOS::UniqueDescriptor backing(::open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!backing.valid()) fail(errno, "cannot open " + file.string());
  VantrelOS::UniqueDescriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) fail(errno, "cannot open /dev/loop-control");

  loop_config config{};
  config.fd = std::uint32_t(backing.get());
  config.info.lo_flags =
      LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0) | (directIO ? LO_FLAGS_DIRECT_IO : 0);
  const auto name = file.string();
  // The structure starts zeroed and its last name byte is not written, so a name that is cut still
  // ends in a null.
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), name.c_str(), LO_NAME_SIZE - 1);

  // Other processes take free devices too: a device taken between the
  // question and the attachment is busy, and the next free one is tried.
  for (int attempt = 0;; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) fail(errno, "no free loop device");
    const std::string path = "/dev/loop" + std::to_string(number);
    VantrelOS::UniqueDescriptor device(::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!device.valid()) {
      // A number just handed out may have no node in /dev yet.
      if (errno == ENOENT && attempt < 100) continue;
      fail(errno, "cannot open " + path);
    }
    if (::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY && attempt < 100) continue;
      fail(errno, "cannot attach " + name + " to " + path);
    }
    struct stat status {};
    if (::fstat(device.get(), &status) != 0) fail(errno, "cannot inspect " + path);
    path_ = path;
    device_ = status.st_rdev;
    handle_ = std::move(device);
    break;
  }
  backingFile_ = loopBackingFile(path_);
}

LoopDevice::~LoopDevice() {
  // The handle goes first: automatic clearing waits for the last close, so with it open the loop
  // below would run to its deadline.
  handle_.reset();
  const auto deadline = Clock::now() + detachLimit;
  auto pause = std::chrono::microseconds(200);
  while (loopBackingFile(path_) == backingFile_ && !backingFile_.empty()) {
    if (Clock::now() >= deadline) {
      // Still held by something: the kernel detaches it when that lets go.
      detachLoopDevice(path_, backingFile_);
      return;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace sandbox
