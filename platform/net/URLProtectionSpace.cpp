/*
 * Describes the space a credential belongs to: host, port, protocol, realm and authentication
 * method, plus a trust object for server-trust spaces. Both isEqual and operator== compare the
 * text that key() builds, so equality ignores case in host and protocol but not in realm or
 * method.
 */
#include "platform/net/URLProtectionSpace.h"

#include "platform/net/detail/AsciiText.h"

namespace net {
namespace {
using detail::lower;
}  // namespace

URLProtectionSpace::URLProtectionSpace(std::string host, int port, std::optional<std::string> protocol,
                                       std::optional<std::string> realm, std::optional<std::string> method)
    : host_(std::move(host)),
      port_(port),
      protocol_(std::move(protocol)),
      realm_(std::move(realm)),
      method_(method.value_or(kURLAuthenticationMethodDefault)) {}

URLProtectionSpace URLProtectionSpace::serverTrustSpace(std::string host, int port,
                                                        std::shared_ptr<security::Trust> trust) {
  URLProtectionSpace space(std::move(host), port, std::string("https"), std::nullopt,
                           std::string(kURLAuthenticationMethodServerTrust));
  // trust_ is not part of key(), so two server-trust spaces for the same host and port compare
  // equal whatever trust they carry.
  space.trust_ = std::move(trust);
  return space;
}

bool URLProtectionSpace::receivesCredentialSecurely() const {
  return protocol_ && lower(*protocol_) == "https";
}

std::string URLProtectionSpace::description() const {
  return "<URLProtectionSpace: " + protocol_.value_or("") + "://" + host_ + ":" + std::to_string(port_) + " " +
         realm_.value_or("") + " " + method_ + ">";
}

bool URLProtectionSpace::isEqual(const foundation::Object& other) const {
  auto* space = dynamic_cast<const URLProtectionSpace*>(&other);
  return space && *this == *space;
}

bool URLProtectionSpace::operator==(const URLProtectionSpace& other) const { return key() == other.key(); }

std::string URLProtectionSpace::key() const {
  // Newline separators keep neighbouring fields from running together, so a realm cannot shift
  // into the method field.
  return lower(host_) + "\n" + std::to_string(port_) + "\n" + lower(protocol_.value_or("")) + "\n" +
         realm_.value_or("") + "\n" + method_;
}

}  // namespace net
