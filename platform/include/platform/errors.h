#pragma once

#include <cstdint>
#include <string>

namespace Platform {

// Windows error numbers used by the system.
namespace Error {
constexpr uint32_t Success = 0;
constexpr uint32_t InvalidFunction = 1;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t PathNotFound = 3;
constexpr uint32_t TooManyOpenFiles = 4;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t NotEnoughMemory = 8;
constexpr uint32_t BadFormat = 11;
constexpr uint32_t NotSameDevice = 17;
constexpr uint32_t NoMoreFiles = 18;
constexpr uint32_t WriteProtect = 19;
constexpr uint32_t SharingViolation = 32;
constexpr uint32_t LockViolation = 33;
constexpr uint32_t HandleEof = 38;
constexpr uint32_t NotSupported = 50;
constexpr uint32_t FileExists = 80;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t BrokenPipe = 109;
constexpr uint32_t DiskFull = 112;
constexpr uint32_t SemTimeout = 121;
constexpr uint32_t InsufficientBuffer = 122;
constexpr uint32_t InvalidName = 123;
constexpr uint32_t DirNotEmpty = 145;
constexpr uint32_t Busy = 170;
constexpr uint32_t AlreadyExists = 183;
constexpr uint32_t FilenameTooLong = 206;
constexpr uint32_t PipeBusy = 231;
constexpr uint32_t NoData = 232;
constexpr uint32_t PipeNotConnected = 233;
constexpr uint32_t MoreData = 234;
constexpr uint32_t WaitTimeout = 258;
constexpr uint32_t NoMoreItems = 259;
constexpr uint32_t DirectoryExpected = 267;
constexpr uint32_t NotOwner = 288;
constexpr uint32_t DirectoryNotSupported = 336;
constexpr uint32_t PartialCopy = 299;
constexpr uint32_t PipeConnected = 535;
constexpr uint32_t OperationAborted = 995;
constexpr uint32_t IoPending = 997;
constexpr uint32_t NoToken = 1008;
constexpr uint32_t BadDbFile = 1009;
constexpr uint32_t KeyDeleted = 1018;
constexpr uint32_t InvalidServiceControl = 1052;
constexpr uint32_t ServiceRequestTimeout = 1053;
constexpr uint32_t ServiceDatabaseLocked = 1055;
constexpr uint32_t ServiceAlreadyRunning = 1056;
constexpr uint32_t ServiceDisabled = 1058;
constexpr uint32_t ServiceDoesNotExist = 1060;
constexpr uint32_t ServiceCannotAcceptCtrl = 1061;
constexpr uint32_t ServiceNotActive = 1062;
constexpr uint32_t FailedServiceControllerConnect = 1063;
constexpr uint32_t ProcessAborted = 1067;
constexpr uint32_t ServiceMarkedForDelete = 1072;
constexpr uint32_t ServiceExists = 1073;
constexpr uint32_t ServiceNotInExe = 1083;
constexpr uint32_t IoDevice = 1117;
constexpr uint32_t NotFound = 1168;
constexpr uint32_t Cancelled = 1223;
constexpr uint32_t PrivilegeNotHeld = 1314;
constexpr uint32_t InvalidWindowHandle = 1400;
constexpr uint32_t ResourceTypeNotFound = 1813;
constexpr uint32_t ResourceNameNotFound = 1814;
constexpr uint32_t Timeout = 1460;
constexpr uint32_t UnsupportedType = 1630;
constexpr uint32_t CantAccessFile = 1920;
constexpr uint32_t PipeNotAvailable = 2; // a missing pipe reports "file not found" as on Windows
} // namespace Error

// The system's message text for a Windows error number, without the trailing line end;
// empty when the system has no message for it.
std::wstring systemMessage(uint32_t code);

// The system's message as the cause inside a sentence: without its final period, or "Windows
// error N" when the system has none ("Cannot write X: Access is denied.").
std::wstring errorCause(uint32_t code);

// The Windows error number that best matches a Linux errno.
uint32_t errorFromErrno(int errnoValue);

} // namespace Platform
