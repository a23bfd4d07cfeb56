#include "skarn-lib/proxy/ssh/libssh_read_ahead.h"

#include <elf.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace skarn::proxy::ssh {

namespace {

// One kernel read per this many bytes instead of per 4 KiB: 32 of libssh's
// reads, two full SSH packets of the default size.
constexpr std::size_t kReadAheadSize = 128 * 1024;

thread_local ReadAhead* reading_connection = nullptr;

ssize_t ahead_recv(int fd, void* into, std::size_t size, int flags) {
  ReadAhead* ahead = reading_connection;
  if (!ahead || fd != ahead->fd() || flags != 0) return ::recv(fd, into, size, flags);
  return ahead->receive(into, size);
}

// Held bytes make the socket readable for libssh without asking the kernel;
// anything else it waits for (room to write, another descriptor) still
// goes to poll(2), without waiting when the read-ahead already answers.
int ahead_poll(pollfd* fds, nfds_t count, int timeout) {
  ReadAhead* ahead = reading_connection;
  bool answered = false;  // some entry asks for input the read-ahead holds
  bool only_input = true;
  if (ahead && ahead->held() > 0) {
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].fd == ahead->fd() && (fds[i].events & POLLIN)) answered = true;
      if (fds[i].fd != ahead->fd() || (fds[i].events & ~POLLIN) != 0) only_input = false;
    }
  }
  if (!answered) return ::poll(fds, count, timeout);
  int ready = 0;
  if (only_input) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  } else {
    ready = ::poll(fds, count, 0);
    if (ready < 0) return ready;
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd != ahead->fd() || !(fds[i].events & POLLIN)) continue;
    auto& revents = fds[i].revents;
    // libssh serves one of the two per wake-up, input first, and drops its
    // interest in room only once it serves that: with input always held,
    // room would be asked of the kernel on every call. The held bytes wait
    // one call.
    if (revents & POLLOUT) {
      revents &= ~POLLIN;
      continue;
    }
    if (revents == 0) ++ready;
    revents |= POLLIN;
  }
  return ready;
}

struct Redirect {
  const char* name;
  void* to;
  bool done = false;
};

// Points the relocation slots of libssh's imports named in `redirects` at
// their replacements. A slot written before its first call is never bound
// lazily afterwards; slots in the read-only-after-relocation segment (libssh
// is bound at load time) are opened for the write and closed again.
int redirect_imports(dl_phdr_info* info, std::size_t, void* data) {
  if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libssh.so")) return 0;
  auto* redirects = static_cast<Redirect*>(data);
  const ElfW(Dyn)* dynamic = nullptr;
  ElfW(Addr) relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& h = info->dlpi_phdr[i];
    if (h.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + h.p_vaddr);
    if (h.p_type == PT_GNU_RELRO) {
      relro_begin = info->dlpi_addr + h.p_vaddr;
      relro_end = relro_begin + h.p_memsz;
    }
  }
  if (!dynamic) return 1;
  // The loader turned these into addresses; a raw offset is moved by the base.
  auto address = [info](ElfW(Addr) value) { return value < info->dlpi_addr ? value + info->dlpi_addr : value; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  for (const auto* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symbols || !names) return 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const auto& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
#if defined(__x86_64__)
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
#elif defined(__aarch64__)
      if (type != R_AARCH64_JUMP_SLOT && type != R_AARCH64_GLOB_DAT) continue;
#else
      (void)type;
      return 1;
#endif
      const char* name = names + symbols[ELF64_R_SYM(r.r_info)].st_name;
      for (auto* redirect = redirects; redirect->name; ++redirect) {
        if (std::strcmp(name, redirect->name) != 0) continue;
        const ElfW(Addr) at = info->dlpi_addr + r.r_offset;
        auto* slot = reinterpret_cast<void**>(at);
        // Only the read-only-after-relocation part needs opening; a slot
        // outside it is writable already (and must stay so).
        const bool sealed = at >= relro_begin && at < relro_end;
        auto* start = reinterpret_cast<void*>(at & ~static_cast<ElfW(Addr)>(page - 1));
        if (sealed && ::mprotect(start, page, PROT_READ | PROT_WRITE) != 0) continue;
        *slot = redirect->to;
        if (sealed) ::mprotect(start, page, PROT_READ);
        redirect->done = true;
      }
    }
  }
  return 1;
}

bool install_redirects() {
  static bool installed = [] {
    Redirect redirects[] = {{"recv", reinterpret_cast<void*>(&ahead_recv)},
                            {"poll", reinterpret_cast<void*>(&ahead_poll)},
                            {nullptr, nullptr}};
    ::dl_iterate_phdr(redirect_imports, redirects);
    // Reads redirected without the poll would wait on the kernel while
    // bytes are held; the poll alone changes nothing.
    return redirects[0].done && redirects[1].done;
  }();
  return installed;
}

}  // namespace

ReadAhead::ReadAhead(int fd) : fd_(fd) {
  if (install_redirects()) data_ = std::make_unique_for_overwrite<char[]>(kReadAheadSize);
}

ReadAhead::~ReadAhead() {
  if (reading_connection == this) reading_connection = nullptr;
}

ReadAhead::Scope::Scope(ReadAhead& ahead) {
  if (ahead.data_) reading_connection = &ahead;
}

ReadAhead::Scope::~Scope() { reading_connection = nullptr; }

long ReadAhead::receive(void* into, std::size_t size) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (size >= kReadAheadSize) return ::recv(fd_, into, size, 0);
    const ssize_t n = ::recv(fd_, data_.get(), kReadAheadSize, 0);
    if (n <= 0) return n;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(into, data_.get() + begin_, n);
  begin_ += n;
  return static_cast<long>(n);
}

bool read_ahead_installed() { return install_redirects(); }

}  // namespace skarn::proxy::ssh
