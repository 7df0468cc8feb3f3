/*
 * Translates error codes in two directions: from a numeric system code to English text, and from a
 * POSIX errno to the Error constants. errorCause builds on systemMessage and adds a numbered
 * fallback, so it suits callers that need a non-empty text.
 */
#include "platform/errors.h"

#include <cerrno>
#include <unordered_map>

namespace Platform {

// Returns an empty string for a code that has no entry, which errorCause relies on to choose its
// fallback.
std::wstring systemMessage(uint32_t code)
{
    // Built on the first call, with initialisation that the language makes thread-safe, and only
    // read afterwards, so concurrent calls need no lock. Codes must be unique here: the map keeps
    // one entry for a repeated key and gives no warning.
    static const std::unordered_map<uint32_t, const wchar_t*> messages = {
        {0, L"The operation completed successfully."},
        {1, L"Incorrect function."},
        {2, L"The system cannot find the file specified."},
        {3, L"The system cannot find the path specified."},
        {4, L"The system cannot open the file."},
        {5, L"Access is denied."},
        {6, L"The handle is invalid."},
        {8, L"Not enough memory resources are available to process this command."},
        {11, L"An attempt was made to load a program with an incorrect format."},
        {17, L"The system cannot move the file to a different disk drive."},
        {18, L"There are no more files."},
        {19, L"The media is write protected."},
        {32, L"The process cannot access the file because it is being used by another process."},
        {33, L"The process cannot access the file because another process has locked a portion of the file."},
        {38, L"Reached the end of the file."},
        {50, L"The request is not supported."},
        {80, L"The file exists."},
        {87, L"The parameter is incorrect."},
        {109, L"The pipe has been ended."},
        {112, L"There is not enough space on the disk."},
        {121, L"The semaphore timeout period has expired."},
        {122, L"The data area passed to a system call is too small."},
        {123, L"The filename, directory name, or volume label syntax is incorrect."},
        {145, L"The directory is not empty."},
        {170, L"The requested resource is in use."},
        {183, L"Cannot create a file when that file already exists."},
        {206, L"The filename or extension is too long."},
        {231, L"All pipe instances are busy."},
        {232, L"The pipe is being closed."},
        {233, L"No process is on the other end of the pipe."},
        {234, L"More data is available."},
        {258, L"The wait operation timed out."},
        {259, L"No more data is available."},
        {267, L"The directory name is invalid."},
        {288, L"Attempt to release mutex not owned by caller."},
        {299, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
        {336, L"An operation is not supported on a directory."},
        {535, L"There is a process on other end of the pipe."},
        {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
        {997, L"Overlapped I/O operation is in progress."},
        {1008, L"An attempt was made to reference a token that does not exist."},
        {1009, L"The configuration registry database is corrupt."},
        {1018, L"Illegal operation attempted on a registry key that has been marked for deletion."},
        {1052, L"The requested control is not valid for this service."},
        {1053, L"The service did not respond to the start or control request in a timely fashion."},
        {1055, L"The service database is locked."},
        {1056, L"An instance of the service is already running."},
        {1058, L"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
        {1060, L"The specified service does not exist as an installed service."},
        {1061, L"The service cannot accept control messages at this time."},
        {1062, L"The service has not been started."},
        {1063, L"The service process could not connect to the service controller."},
        {1067, L"The process terminated unexpectedly."},
        {1072, L"The specified service has been marked for deletion."},
        {1073, L"The specified service already exists."},
        {1083, L"The executable program that this service is configured to run in does not implement the service."},
        {1117, L"The request could not be performed because of an I/O device error."},
        {1168, L"Element not found."},
        {1223, L"The operation was canceled by the user."},
        {1314, L"A required privilege is not held by the client."},
        {1400, L"Invalid window handle."},
        {1460, L"This operation returned because the timeout period expired."},
        {1813, L"The specified resource type cannot be found in the image file."},
        {1814, L"The specified resource name cannot be found in the image file."},
        {1630, L"Data of this type is not supported."},
        {1920, L"The file cannot be accessed by the system."},
    };
    const auto found = messages.find(code);
    return found == messages.end() ? std::wstring() : std::wstring(found->second);
}

// Gives the message in a form that fits inside a longer sentence: code 5 yields "Access is denied"
// without its full stop, and code 7, which the table lacks, yields "Windows error 7".
std::wstring errorCause(uint32_t code)
{
    std::wstring text = systemMessage(code);
    // Strips the whole run of trailing full stops and spaces, not just one character.
    while (!text.empty() && (text.back() == L'.' || text.back() == L' '))
        text.pop_back();
    return text.empty() ? L"Windows error " + std::to_wstring(code) : text;
}

// Several errno values share one result, so the mapping can't be reversed. The value is a
// parameter, so a caller must pick up errno before another library call overwrites it.
uint32_t errorFromErrno(int errnoValue)
{
    switch (errnoValue) {
    // Zero needs its own case, because the default would turn success into an I/O failure.
    case 0:
        return Error::Success;
    case ENOENT:
        return Error::FileNotFound;
    case ENOTDIR:
        return Error::PathNotFound;
    // On Linux, open with O_NOFOLLOW fails with ELOOP when the last path component is a symbolic
    // link, so a refused link reads as denied access.
    case EACCES:
    case EPERM:
    case ELOOP:
        return Error::AccessDenied;
    // Their own codes, so that a message says the cause instead of "access denied".
    case EROFS:
        return Error::WriteProtect;
    case EISDIR:
        return Error::DirectoryNotSupported;
    // ETXTBSY means that a running program's file was to be written, or a file open for writing
    // was to be run, so it too says that the file is in use.
    case EBUSY:
    case ETXTBSY:
        return Error::SharingViolation;
    case EEXIST:
        return Error::AlreadyExists;
    case ENOTEMPTY:
        return Error::DirNotEmpty;
    // A used-up quota is reported like a full disk, since either way no more data can be stored.
    case ENOSPC:
    case EDQUOT:
        return Error::DiskFull;
    case EINVAL:
        return Error::InvalidParameter;
    case ENAMETOOLONG:
        return Error::InvalidName;
    case EXDEV:
        return Error::NotSameDevice;
    case ENOMEM:
        return Error::NotEnoughMemory;
    // EMFILE is the limit of the process and ENFILE that of the whole system.
    case EMFILE:
    case ENFILE:
        return Error::TooManyOpenFiles;
    case EBADF:
        return Error::InvalidHandle;
    // Writing to a pipe without a reader gives EPIPE only if SIGPIPE is ignored, blocked or
    // handled; otherwise the signal ends the process first.
    case EPIPE:
        return Error::NoData;
    case ETIMEDOUT:
        return Error::Timeout;
    // On Linux EOPNOTSUPP has the same value, so a separate case for it would not compile there.
    case ENOTSUP:
        return Error::NotSupported;
    // An errno without a case, EIO among them, becomes a device error, so an unknown failure is
    // still reported as a failure.
    default:
        return Error::IoDevice;
    }
}

} // namespace Platform
