// The system service's own user, tavrel-wl: the agent of the system's scope
// runs as it, and root's commands become it before they touch the data
// directory, push, or run a hook, so that nothing of the program's runs as
// root that need not.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.h"

namespace tavrel {

inline constexpr std::string_view serviceUserName = "tavrel-wl";

struct serviceUser {
  uid_t uid;
  gid_t gid;
};

// The service user, when the system has one.
std::optional<serviceUser> findServiceUser();
// The local user name (in /etc/passwd), when the system has one.
std::optional<serviceUser> findUserNamed(std::string_view name);

// Whether the agent may make files in the directory dir: in the system's
// scope the service user, by the directory's owner, group and mode; in a
// user's, this process. False for a directory that is not there.
bool agentCanWriteIn(const std::string& dir);

// Makes this process the service user for good: its supplementary groups,
// then its group, then its user, real, effective and saved alike, so that
// there is no way back to root. Fails, with the process unchanged or root
// refused, with why.
error becomeServiceUser(const serviceUser& user);

// As root: runs work in a child that became the service user, and returns
// what it failed with, or how the child ended when it did not end well.
error asServiceUser(const serviceUser& user, const std::function<error()>& work);

// As root: makes the data directory at dir the service user's. Below a
// directory of the service user's own (a named list's, below the unnamed
// list's), the service user makes it, and root changes nothing. A directory
// not there yet is made (0700, its missing parents 0755); one that root owns,
// as an earlier release left it, is handed over with what root owns in it
// (links themselves, never what they point at; never a file with a second
// name elsewhere) and made 0700. A directory another user than root or the
// service user could change, or its way there, is refused.
error handOverDataDir(const std::string& dir, const serviceUser& user);

// As root: makes a configuration or token file at path readable to the
// service's group where it is root's alone (0600 root, as an earlier release
// left it): 0640 root:<the service's group>. Anything else stays as it is: a
// link, another owner or mode, a file with a second name, and a file whose
// way there another user than root could change, since that user could swap
// it meanwhile for a link to any of root's files. The change goes through a
// handle on the file that was checked. changed tells whether it was made.
error shareWithService(const std::string& path, const serviceUser& user, bool& changed);

// As root in the system's scope: hands the data directory to the service
// user and becomes it, when the system has one; stays root, with root's
// rules, when it has none yet (a program built from source, before install).
// Anyone else stays as they are.
error leaveRoot();

// The same for commands that only read (status, check), which write nothing:
// the data directory is left as it is, and root stays root, with root's
// rules, while the directory is not the service user's yet (as an earlier
// release left it).
error leaveRootToRead();

}  // namespace tavrel
