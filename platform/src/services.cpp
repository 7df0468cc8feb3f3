/*
 * Creates, opens, describes and deletes service records, and tells which process a running service
 * has. A handle carries the service's name and the id of its record, so calls made with it go
 * through HandleRecord, which loads the record again under the store lock and rejects it if it has
 * been replaced. Deleting has two stages: a stopped service goes at once, a running one is marked
 * and goes when a later call finds it stopped. runningServiceProcessId takes no lock and goes by
 * the ownership of the files instead.
 */
#include "platform/services.h"

#include "servicerecords.h"

#include "platform/errors.h"
#include "platform/faults.h"

#include <sys/stat.h>
#include <unistd.h>

// The manager's catalogue: creating, opening, describing and deleting services. Control and waits
// live in servicecontrol.cpp, launching in servicestart.cpp, the store in servicerecords.cpp.
namespace Platform::Services {

uint32_t openServiceManager()
{
    return Faults::take("services.openManager", L"");
}

uint32_t createService(const ServiceConfig& config, ServiceHandle* handle)
{
    if (handle)
        *handle = ServiceHandle();
    std::string key;
    if (const uint32_t code = Detail::keyForName("services.create", config.name, &key))
        return code;
    Detail::StoreLock lock;
    if (!lock.isLocked())
        return lock.error();
    Detail::Record existing;
    // A record that is marked for delete and has stopped is cleared here, which frees its name for
    // the new service at once.
    if (Detail::loadRecord(key, &existing) && !Detail::removeIfDeletedAndStopped(key, existing))
        return existing.deletePending ? Error::ServiceMarkedForDelete : Error::ServiceExists;

    Detail::Record record;
    record.config = config;
    record.status.serviceType = config.serviceType;
    // A fresh id tells this service from an earlier one of the same name. The old history and exit
    // files go before the record is saved, so the new service does not inherit them.
    record.recordId = Detail::newRecordId();
    ::unlink(Detail::filePath(key, ".history").c_str());
    ::unlink(Detail::filePath(key, ".exit").c_str());
    if (const uint32_t code = Detail::saveRecord(key, record))
        return code;
    if (handle)
        *handle = ServiceHandle { config.name, record.recordId };
    return Error::Success;
}

uint32_t openService(const std::wstring& name, ServiceHandle* handle)
{
    *handle = ServiceHandle();
    std::string key;
    if (const uint32_t code = Detail::keyForName("services.open", name, &key))
        return code;
    // Unlike in createService, failing to get the lock does not end the call.
    Detail::StoreLock lock;
    Detail::Record record;
    if (!Detail::loadRecord(key, &record) || Detail::removeIfDeletedAndStopped(key, record))
        return Error::ServiceDoesNotExist;
    if (record.deletePending)
        return Error::ServiceMarkedForDelete;
    *handle = ServiceHandle { record.config.name, record.recordId };
    return Error::Success;
}

uint32_t queryServiceConfig(const ServiceHandle& handle, ServiceConfig* config)
{
    const Detail::HandleRecord opened("services.queryConfig", handle);
    if (opened.error())
        return opened.error();
    *config = opened.record.config;
    return Error::Success;
}

uint32_t deleteService(const ServiceHandle& handle)
{
    Detail::HandleRecord opened("services.delete", handle);
    if (opened.error())
        return opened.error();
    if (opened.record.deletePending)
        return Error::ServiceMarkedForDelete;
    // The mark is set in memory first, because the removal applies to marked records. If the
    // service still runs, the mark is saved below and blocks opening and starting it.
    opened.record.deletePending = true;
    if (Detail::removeIfDeletedAndStopped(opened.key, opened.record))
        return Error::Success;
    return Detail::saveRecord(opened.key, opened.record);
}

namespace {

// Written by root and by nobody else: owned by root, writable by no group or other user.
bool rootsAlone(const std::string& path, bool folder)
{
    struct stat info { };
    // lstat does not follow a link, so a link at the path fails the type test whatever it points
    // to. Mode 0644 passes; 0664 fails on the group's write bit.
    return ::lstat(path.c_str(), &info) == 0 && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))
        && info.st_uid == 0 && !(info.st_mode & (S_IWGRP | S_IWOTH));
}

} // namespace

uint32_t runningServiceProcessId(const std::wstring& name, uint32_t* processId)
{
    *processId = 0;
    std::string key;
    if (const uint32_t code = Detail::keyForName("services.queryProcess", name, &key))
        return code;
    const std::string record = Detail::filePath(key, ".record");
    if (!rootsAlone(record.substr(0, record.rfind('/')), true))
        return Error::AccessDenied;
    if (::access(record.c_str(), F_OK) != 0)
        return Error::ServiceDoesNotExist;
    // The folder is root's alone, so the file checked is the file read: nobody else can replace it.
    Detail::Record loaded;
    if (!rootsAlone(record, false))
        return Error::AccessDenied;
    if (!Detail::loadRecord(key, &loaded))
        return Error::ServiceDoesNotExist;
    // The effective status counts a process that died unreported as stopped, so its old id is not
    // handed out.
    const ServiceStatus status = Detail::effectiveStatus(loaded);
    if (status.currentState == State::Stopped || status.processId == 0)
        return Error::ServiceNotActive;
    *processId = status.processId;
    return Error::Success;
}

} // namespace Platform::Services
