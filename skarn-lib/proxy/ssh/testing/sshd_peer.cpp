/*
 * Runs OpenSSH's own tools as test peers: ssh-keygen makes key pairs, and sshd is started on a
 * loopback port. Sshd::start first checks what the machine offers, then writes host keys, the
 * password script, the PAM stack and sshd_config into one temporary directory, and finally
 * launches sshd on those files and waits for its port. A step it finds failing gives an empty
 * optional and a reason in `why`.
 */
#include "skarn-lib/proxy/ssh/testing/sshd_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace skarn::proxy::ssh::testing {

namespace t = proxy::testing;

namespace {

// A file that cannot be opened reads as an empty string, with no error to the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string yes_no(bool on) { return on ? "yes" : "no"; }

}  // namespace

std::optional<KeyPair> generate_key(const std::string& type, const std::string& passphrase) {
  auto keygen = t::find_program("ssh-keygen");
  if (!keygen) return std::nullopt;
  t::TempDir dir;
  const auto file = (dir.path() / "key").string();
  // Few bcrypt rounds: the tests decrypt keys often.
  std::vector<std::string> argv = {*keygen, "-q", "-t", type, "-N", passphrase, "-C", "test@skarn", "-f", file};
  if (!passphrase.empty()) {
    // The round count matters only when a passphrase encrypts the key, so a plain key goes without
    // it.
    argv.insert(argv.end(), {"-a", "2"});
  }
  if (t::run_program(argv).status != 0) return std::nullopt;
  // Both halves are read into strings here, so the caller needs nothing from the temporary
  // directory afterwards.
  return KeyPair{read_file(file), read_file(file + ".pub")};
}

std::optional<Sshd> Sshd::start(const SshdOptions& options, std::string& why) {
  if (::geteuid() != 0) {
    why = "sshd needs root for PAM and a private mount namespace";
    return std::nullopt;
  }
  const std::string sshd = "/usr/sbin/sshd";
  auto keygen = t::find_program("ssh-keygen");
  auto unshare = t::find_program("unshare");
  if (::access(sshd.c_str(), X_OK) != 0 || !keygen || !unshare) {
    why = "openssh-server (sshd, ssh-keygen) or unshare is not installed";
    return std::nullopt;
  }
  const char* ga_module = "/lib/x86_64-linux-gnu/security/pam_google_authenticator.so";
  // The module is required only when a secret is set, so tests without a code still run on
  // machines lacking it. The same path goes into the PAM line below.
  if (options.totp_secret && ::access(ga_module, R_OK) != 0) {
    why = "libpam-google-authenticator is not installed";
    return std::nullopt;
  }
  std::optional<Sshd> s(std::in_place);
  const auto d = s->dir.path().string();
  // The type also forms the file name, host_ed25519 and host_ecdsa, which the HostKey lines and
  // the reads of the .pub files repeat.
  for (const char* type : {"ed25519", "ecdsa"}) {
    const auto file = d + "/host_" + type;
    if (t::run_program({*keygen, "-q", "-t", type, "-N", "", "-C", "host@skarn", "-f", file}).status != 0) {
      why = "ssh-keygen failed";
      return std::nullopt;
    }
  }
  s->ed25519_pub = read_file(d + "/host_ed25519.pub");
  s->ecdsa_pub = read_file(d + "/host_ecdsa.pub");
  s->dir.write("authorized_keys", options.authorized_keys);
  // pam_exec hands the password over on standard input, NUL-terminated.
  s->dir.write("check-password", "#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$pw\" = '" + options.password + "' ]\n");
  ::chmod((d + "/check-password").c_str(), 0755);
  std::string pam = "auth required pam_exec.so expose_authtok quiet " + d + "/check-password\n";
  if (options.totp_secret) {
    // No DISALLOW_REUSE: one code may serve several logins of a test.
    s->dir.write("google_authenticator", *options.totp_secret + "\n\" TOTP_AUTH\n");
    ::chmod((d + "/google_authenticator").c_str(), 0400);
    // A second required line means that password and code must both pass. The user=root option has
    // the module read the secret file as root, whichever user logs in.
    pam += std::string("auth required ") + ga_module + " secret=" + d + "/google_authenticator user=root\n";
  }
  // pam_exec has no credentials to set; pam_permit answers for it.
  pam += "auth optional pam_permit.so\naccount required pam_permit.so\nsession required pam_permit.so\npassword required pam_deny.so\n";
  s->dir.write("pam", pam);
  // Chosen before the configuration is written, because the Port line and the wait at the end must
  // agree on it.
  s->port = t::free_port();
  // StrictModes is off so that sshd does not judge the owner and modes of the temporary
  // directory's path. An unset cipher list or rekey limit writes no line and leaves sshd's
  // default; a limit of "1M" adds "RekeyLimit 1M".
  s->dir.write("sshd_config",
               "Port " + std::to_string(s->port) + "\nListenAddress 127.0.0.1\n"
               "HostKey " + d + "/host_ed25519\nHostKey " + d + "/host_ecdsa\n"
               "PidFile none\nUsePAM yes\nPermitRootLogin yes\nStrictModes no\n"
               "AuthorizedKeysFile " + d + "/authorized_keys\n"
               "PubkeyAuthentication " + yes_no(options.public_key) + "\n"
               "PasswordAuthentication " + yes_no(options.password_method) + "\n"
               "KbdInteractiveAuthentication " + yes_no(options.keyboard_interactive) + "\n"
               "PermitEmptyPasswords " + yes_no(options.permit_empty_passwords) + "\n"
               "AllowTcpForwarding yes\nUseDNS no\nPrintMotd no\nLogLevel ERROR\n" +
                   (options.ciphers ? "Ciphers " + *options.ciphers + "\n" : "") +
                   (options.rekey_limit ? "RekeyLimit " + *options.rekey_limit + "\n" : ""));
  // /run is a private tmpfs too: sshd wants /run/sshd, which the machine
  // need not have.
  const std::string inside = "mount -t tmpfs tmpfs /run && mkdir /run/sshd && mount --bind " + d +
                             "/pam /etc/pam.d/sshd && exec " + sshd + " -D -f " + d + "/sshd_config -E " + d + "/sshd.log";
  // The && chain stops at the first failed mount, so sshd never starts on the machine's own PAM
  // file. With exec and -D sshd takes the shell's place and stays in the foreground, so ending
  // this process ends the listener.
  s->process = t::ChildProcess({*unshare, "-m", "sh", "-c", inside});
  // A failure inside the shell command, such as a refused mount, shows up only here, as a port
  // that never opens.
  if (!t::wait_for_tcp(s->port)) {
    why = "sshd did not start (no private mount namespace here?)";
    return std::nullopt;
  }
  return s;
}

}  // namespace skarn::proxy::ssh::testing
