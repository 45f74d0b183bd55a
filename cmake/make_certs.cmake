# Makes the local certificate authority and the service's TLS bundle (cmake -P).
# In: OPENSSL (the openssl program), OUT_DIR, BUNDLE_PASSWORD.
# Out, in OUT_DIR: quillon-ca.der and quillon-ca.pem (the authority's certificate),
# quillon-server.pem (the server certificate), quillon-server.p12 (server certificate and key,
# protected with BUNDLE_PASSWORD) and quillon-probe-other-names.pem (see below). The authority's key lives only while the server certificate is
# signed and is deleted afterwards, as is every other intermediate file.
cmake_minimum_required(VERSION 3.22)

set(work "${OUT_DIR}/work")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "certificate step failed (${rc}): ${ARGN}\n${err}")
  endif()
endfunction()

file(WRITE "${work}/ca.cnf" "[req]
distinguished_name = dn
prompt = no
[dn]
C = KR
O = OrvixSolutions
OU = OpsDesk
CN = OrvixSolutions LocalCA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = keyCertSign, cRLSign
subjectKeyIdentifier = hash
nameConstraints = critical, permitted;DNS:localhost, permitted;IP:127.0.0.1/255.255.255.255, permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff
")
file(WRITE "${work}/server.cnf" "[req]
distinguished_name = dn
prompt = no
[dn]
O = OrvixSolutions
OU = OpsDesk
CN = localhost
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")

# Keys are ECDSA P-256: every browser accepts it for roots and servers, and the signature of each TLS
# handshake costs a fraction of an RSA 2048 one (an RSA key of the same strength would be 3072 bits).
# Authority: P-256, serial 1, SHA-256, 30 years.
run(${OPENSSL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve
    -out "${work}/ca.key")
run(${OPENSSL} req -new -x509 -config "${work}/ca.cnf" -extensions ca -key "${work}/ca.key"
    -sha256 -days 10950 -set_serial 1 -out "${work}/ca.pem")

# Server certificate for 127.0.0.1 and localhost, with a random serial.
string(RANDOM LENGTH 30 ALPHABET 0123456789abcdef serial)
run(${OPENSSL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:named_curve
    -out "${work}/server.key")
run(${OPENSSL} req -new -config "${work}/server.cnf" -key "${work}/server.key" -out "${work}/server.csr")
run(${OPENSSL} x509 -req -in "${work}/server.csr" -CA "${work}/ca.pem" -CAkey "${work}/ca.key"
    -set_serial "0x1${serial}" -sha256 -days 825 -extfile "${work}/server.cnf" -extensions server
    -out "${work}/server.pem")
# A probe for the tests: a certificate for names outside the authority's constraints, which
# every verifier must refuse. Never embedded; its key is deleted with the others.
file(WRITE "${work}/probe.cnf" "[req]
distinguished_name = dn
prompt = no
[dn]
CN = example.com
[probe]
basicConstraints = critical, CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:example.com, IP:10.1.2.3
")
run(${OPENSSL} req -new -config "${work}/probe.cnf" -key "${work}/server.key" -out "${work}/probe.csr")
run(${OPENSSL} x509 -req -in "${work}/probe.csr" -CA "${work}/ca.pem" -CAkey "${work}/ca.key"
    -set_serial "0x2${serial}" -sha256 -days 30 -extfile "${work}/probe.cnf" -extensions probe
    -out "${work}/probe.pem")
file(REMOVE "${work}/ca.key")

# The password goes through the environment, not the command line.
set(ENV{QUILLON_BUNDLE_PASSWORD} "${BUNDLE_PASSWORD}")
run(${OPENSSL} pkcs12 -export -in "${work}/server.pem" -inkey "${work}/server.key"
    -name "Quillon" -passout env:QUILLON_BUNDLE_PASSWORD -out "${work}/server.p12")
run(${OPENSSL} x509 -in "${work}/ca.pem" -outform DER -out "${work}/ca.der")

file(COPY_FILE "${work}/ca.der" "${OUT_DIR}/quillon-ca.der")
file(COPY_FILE "${work}/ca.pem" "${OUT_DIR}/quillon-ca.pem")
file(COPY_FILE "${work}/server.pem" "${OUT_DIR}/quillon-server.pem")
file(COPY_FILE "${work}/server.p12" "${OUT_DIR}/quillon-server.p12")
file(COPY_FILE "${work}/probe.pem" "${OUT_DIR}/quillon-probe-other-names.pem")
file(REMOVE_RECURSE "${work}")
