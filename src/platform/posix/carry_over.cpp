// What the new file takes from the file it replaces on POSIX, beside the
// content: owner, group, mode bits, ACL and extended attributes, inode flags
// and project ID.
#include <errno.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/update.h"

// The inode flags that users set (chattr's s u c S d A j t C x P m), which a
// file keeps when replaced; the others are the file system's own.
static const int CARRIED_INODE_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                       FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_DAX_FL |
                                       FS_PROJINHERIT_FL | FS_NOCOMP_FL;

static BOOL NoSuchIoctl(int Error) { return Error == ENOTTY || Error == ENOTSUP; }

// An error in giving the new file something of the old one: `Refusal` when
// the system refuses that itself, else the error as it is (a full disk, an
// I/O error, ...).
static DWORD CarryOverError(DWORD Error, DWORD Refusal)
{
    return Error == EPERM || Error == EACCES || Error == ENOTSUP ? Refusal : Error;
}

BOOL ReadCarried(void)
{
    if (fstat(Update.Turn, &Update.Carried) != 0)
        return FailWith(errno);
    Update.HasInodeFlags = ioctl(Update.Turn, FS_IOC_GETFLAGS, &Update.InodeFlags) == 0;
    if (!Update.HasInodeFlags && !NoSuchIoctl(errno))
        return FailWith(errno);
    struct fsxattr Attributes = {};
    Update.HasProjectId = ioctl(Update.Turn, FS_IOC_FSGETXATTR, &Attributes) == 0;
    if (!Update.HasProjectId && !NoSuchIoctl(errno))
        return FailWith(errno);
    Update.ProjectId = Attributes.fsx_projid;
    return TRUE;
}

// A flag refused, also with EINVAL: a flag that this file cannot have.
static BOOL FlagsRefused(int Error)
{
    return FailWith(CarryOverError(Error == EINVAL ? EPERM : Error, ERROR_PROFILE_FLAGS_NOT_KEPT));
}

// The file's flags, and no other (a new file inherits some from its
// directory), and its project ID, read back: a file system may drop a flag
// without a word.
BOOL GiveCarriedInodeFlags(int Copy)
{
    if (Update.HasInodeFlags) {
        int Now = 0;
        if (ioctl(Copy, FS_IOC_GETFLAGS, &Now) != 0)
            return FlagsRefused(errno);
        int Flags = (Now & ~CARRIED_INODE_FLAGS) | (Update.InodeFlags & CARRIED_INODE_FLAGS);
        if (Flags != Now) {
            if (ioctl(Copy, FS_IOC_SETFLAGS, &Flags) != 0)
                return FlagsRefused(errno);
            if (ioctl(Copy, FS_IOC_GETFLAGS, &Now) != 0)
                return FailWith(errno);
            if ((Now ^ Flags) & CARRIED_INODE_FLAGS)
                return FailWith(ERROR_PROFILE_FLAGS_NOT_KEPT);
        }
    }
    if (Update.HasProjectId) {
        struct fsxattr Attributes = {};
        if (ioctl(Copy, FS_IOC_FSGETXATTR, &Attributes) != 0)
            return FlagsRefused(errno);
        if (Attributes.fsx_projid != Update.ProjectId) {
            Attributes.fsx_projid = Update.ProjectId;
            if (ioctl(Copy, FS_IOC_FSSETXATTR, &Attributes) != 0)
                return FlagsRefused(errno);
            if (ioctl(Copy, FS_IOC_FSGETXATTR, &Attributes) != 0)
                return FailWith(errno);
            if (Attributes.fsx_projid != Update.ProjectId)
                return FailWith(ERROR_PROFILE_FLAGS_NOT_KEPT);
        }
    }
    return TRUE;
}

// The names of the file's extended attributes (ACLs and security labels
// among them), each ended by a NUL, in a new buffer of malloc's of `*Size`
// bytes; none where the file system has none. NULL, `*Error` set, when
// they cannot be had.
static char *AttributeNames(int File, ssize_t *Size, DWORD *Error)
{
    for (;;) {
        ssize_t Needed = flistxattr(File, NULL, 0);
        if (Needed < 0 && errno != ENOTSUP) {
            *Error = errno;
            return NULL;
        }
        char *Names = (char *)malloc(Needed > 0 ? (size_t)Needed : 1);
        if (Names == NULL) {
            *Error = ENOMEM;
            return NULL;
        }
        *Size = Needed > 0 ? flistxattr(File, Names, (size_t)Needed) : 0;
        if (*Size >= 0)
            return Names;
        free(Names);
        if (errno != ERANGE) {  // else grown since asked
            *Error = errno;
            return NULL;
        }
    }
}

static BOOL Listed(const char *Names, ssize_t Size, const char *Name)
{
    for (ssize_t At = 0; At < Size; At += (ssize_t)strlen(Names + At) + 1) {
        if (strcmp(Names + At, Name) == 0)
            return TRUE;
    }
    return FALSE;
}

// Gives `Copy` exactly the extended attributes of the file held: the new
// file may have inherited a default ACL from the directory that the old one
// did not have.
static DWORD CopyAttributes(int Copy)
{
    ssize_t WantedSize = 0, PresentSize = 0;
    DWORD Error = 0;
    char *Wanted = AttributeNames(Update.Turn, &WantedSize, &Error);
    char *Present = Wanted != NULL ? AttributeNames(Copy, &PresentSize, &Error) : NULL;
    for (ssize_t At = 0; Present != NULL && Error == 0 && At < PresentSize; At += (ssize_t)strlen(Present + At) + 1) {
        if (!Listed(Wanted, WantedSize, Present + At) && fremovexattr(Copy, Present + At) != 0)
            Error = errno;
    }
    char *Value = NULL;
    for (ssize_t At = 0; Present != NULL && Error == 0 && At < WantedSize; At += (ssize_t)strlen(Wanted + At) + 1) {
        ssize_t Size = -1;
        while (Error == 0 && Size < 0) {
            ssize_t Needed = fgetxattr(Update.Turn, Wanted + At, NULL, 0);
            char *Grown = Needed >= 0 ? (char *)realloc(Value, (size_t)Needed + 1) : NULL;
            if (Needed < 0 || Grown == NULL) {
                Error = Needed < 0 ? errno : ENOMEM;
                break;
            }
            Value = Grown;
            Size = fgetxattr(Update.Turn, Wanted + At, Value, (size_t)Needed);
            if (Size < 0 && errno != ERANGE)  // else grown since asked
                Error = errno;
        }
        if (Error == 0 && fsetxattr(Copy, Wanted + At, Value, (size_t)Size, 0) != 0)
            Error = errno;
    }
    free(Value);
    free(Present);
    free(Wanted);
    return CarryOverError(Error, ERROR_PROFILE_ATTRIBUTES_NOT_KEPT);
}

// In this order: a change of owner clears the set-user-ID and set-group-ID
// bits, and an ACL sets the group bits.
BOOL GiveCarriedOwnerAndAttributes(int Copy)
{
    const struct stat *From = &Update.Carried;
    struct stat Now;
    if (fstat(Copy, &Now) != 0)
        return FailWith(errno);
    if ((Now.st_uid != From->st_uid || Now.st_gid != From->st_gid) && fchown(Copy, From->st_uid, From->st_gid) != 0)
        return FailWith(CarryOverError(errno, ERROR_PROFILE_OWNER_NOT_KEPT));
    DWORD Error = CopyAttributes(Copy);
    if (Error != 0)
        return FailWith(Error);
    if (fchmod(Copy, From->st_mode & 07777) != 0)
        return FailWith(CarryOverError(errno, ERROR_PROFILE_OWNER_NOT_KEPT));
    if (fstat(Copy, &Now) != 0)
        return FailWith(errno);
    // The system drops a set-group-ID bit that the caller may not set.
    return (Now.st_mode & 07777) == (From->st_mode & 07777) || FailWith(ERROR_PROFILE_OWNER_NOT_KEPT);
}
