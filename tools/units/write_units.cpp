// Writes the files of the package that are the program's own texts: the user
// unit that install --user enables and the templates of the named lists'
// units, the system's and the user's, naming the program where it is
// installed; and the line that makes the service user. Run when the program is
// installed, so that no copy of either is kept by hand.
#include <cstdio>
#include <optional>
#include <string>

#include "files/atomic_file.h"
#include "files/os.h"
#include "service/units.h"

namespace {

bool write(const std::string& path, const std::string& text) {
  if (tavrel::error failed = tavrel::replaceFile(path, text, 0644)) {
    std::fprintf(stderr, "write-units: %s\n", failed->c_str());
    return false;
  }
  std::printf("-- Installing: %s\n", path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: write-units PASTA_DO_SYSTEMD PASTA_DO_SYSUSERS PROGRAMA\n");
    return 2;
  }
  const std::string systemd = argv[1], sysusers = argv[2], program = argv[3];
  const std::string user = systemd + "/user", system = systemd + "/system";
  for (const std::string& dir : {user, system, sysusers}) {
    if (tavrel::error failed = tavrel::makeDirs(dir, 0755)) {
      std::fprintf(stderr, "write-units: %s\n", failed->c_str());
      return 1;
    }
  }
  const bool written = write(user + "/tavrel-wl.service", tavrel::userUnitText(program, std::nullopt)) &&
                       write(user + "/tavrel-wl@.service", tavrel::userUnitText(program, std::nullopt, "%i")) &&
                       write(system + "/tavrel-wl@.service", tavrel::templateUnitText(program, true)) &&
                       write(sysusers + "/tavrel-wl.conf", tavrel::sysusersText());
  return written ? 0 : 1;
}
