// The console runs a control handler on a thread of its own: there the
// event is recorded and on_stop runs. Closing the console, a logoff or a
// shutdown end the process once the handler returns, so for them the
// handler waits, within the few seconds the system gives, for the object
// to go (the program's own end).
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/stop_signal.h"

namespace korvelin {
namespace {

// The numbers of the C runtime's signal.h, and SIGHUP's POSIX number for
// the console's closing, which Windows has no signal for.
constexpr int kSigHup = 1, kSigInt = 2, kSigTerm = 15, kSigBreak = 21;
// Windows ends a process this long after its close event; the handler
// gives the program a little less.
constexpr DWORD kCloseWaitMs = 4500;

struct TArmed {
  std::function<void()>* on_stop = nullptr;
  std::atomic<int> received{0};
  HANDLE ended = nullptr;  // set when the object goes
};
TArmed* armed = nullptr;

int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kSigInt;
    case CTRL_BREAK_EVENT:
      return kSigBreak;
    case CTRL_CLOSE_EVENT:
      return kSigHup;
    default:
      return kSigTerm;  // CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
  }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  TArmed* a = armed;
  if (a == nullptr) return FALSE;
  const int number = SignalOf(event);
  int none = 0;
  if (!a->received.compare_exchange_strong(none, number)) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + number));
    return TRUE;
  }
  if (*a->on_stop) (*a->on_stop)();
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
    WaitForSingleObject(a->ended, kCloseWaitMs);
  return TRUE;
}

}  // namespace

TStopSignal::TStopSignal(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  armed = new TArmed;
  armed->on_stop = &on_stop_;
  armed->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A program of the GUI subsystem started from a console has none of its
  // own: it hears that console's events once attached to it.
  if (GetConsoleWindow() == nullptr) AttachConsole(ATTACH_PARENT_PROCESS);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TStopSignal::~TStopSignal() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  if (armed->ended != nullptr) SetEvent(armed->ended);
  // Never freed: a handler thread of a close event may still read it.
  armed = nullptr;
}

std::optional<TStopReason> TStopSignal::Stopped() const {
  const int number = armed ? armed->received.load() : 0;
  switch (number) {
    case 0:
      return std::nullopt;
    case kSigHup:
      return TStopReason{number, "SIGHUP"};
    case kSigInt:
      return TStopReason{number, "SIGINT"};
    case kSigBreak:
      return TStopReason{number, "SIGBREAK"};
    default:
      return TStopReason{number, "SIGTERM"};
  }
}

}  // namespace korvelin
