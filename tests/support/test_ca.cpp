/*
 * Writes the extension file for the server certificate, then has one shell command make the CA, a
 * signing request and the signed certificate in a scratch folder that goes with the object.
 */
#include "support/test_ca.hpp"

#include <cstdlib>
#include <string>

namespace dh::test {

TestCa::TestCa() {
  // Quoted for the shell's cd only; write_file takes the plain path.
  const std::string d = "'" + dir_.path().string() + "'";
  const std::string ext = dir_.path().string() + "/server.ext";
  write_file(ext,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\n");
  const std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Duskharbor test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "-keyout ca.key -out ca.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem";
  // The && chain gives 0 only when each step succeeded.
  ok_ = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace dh::test
