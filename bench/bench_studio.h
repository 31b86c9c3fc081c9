#pragma once

// What the benchmarks that start a real studio binary share: a loopback port and a config file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench_studio {

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0), or 0 when none.
inline uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// Writes `root`/studio.toml and its token file for a studio on 127.0.0.1:`port` with auth on,
// the language model off and mDNS off; `studio_id` empty leaves the pairing table out.
inline std::filesystem::path write_config(const std::filesystem::path& root, uint16_t port,
                                          const std::string& instance, const std::string& level,
                                          const std::string& studio_id = "") {
  std::filesystem::create_directories(root);
  std::ofstream(root / "token") << "bench-token\n";
  chmod((root / "token").c_str(), 0600);
  std::filesystem::path path = root / "studio.toml";
  std::ofstream config(path);
  config << "data_root = \"" << root.string() << "\"\nwireguard_interface = \"\"\n"
         << "wireguard_endpoint_port = 51820\nhttp_port = " << port
         << "\nlan_interface = \"127.0.0.1\"\nupload_token_file = \"" << (root / "token").string()
         << "\"\nrequire_auth = true\n\n[stt]\nruntime = \"whisper\"\nmodel = \"m.bin\"\n"
         << "quantization = \"q8_0\"\ndevice = \"auto\"\n"
         << "\n[llm]\nruntime = \"openai\"\nendpoint = \"http://127.0.0.1:9\"\nmodel = \"m\"\n"
         << "api_key = \"\"\nenabled = false\n\n[modes]\ndefault = \"thoughts\"\n"
         << "\n[mdns]\nenabled = false\nservice_name = \"_b._tcp\"\ninstance_name = \"" << instance
         << "\"\n\n[logging]\nlevel = \"" << level << "\"\njournald = false\n";
  if (!studio_id.empty()) config << "\n[pairing]\nstudio_id = \"" << studio_id << "\"\n";
  return path;
}

}  // namespace bench_studio
