// The job of `serve`'s /auth done in Node.js, for `make bench-serve` to
// measure beside it: a Bearer token verified with an Ed25519 key (EdDSA only),
// then 200 with the five X-Auth headers, or 401 with WWW-Authenticate.
//
//   node server.js jose|fast-jwt PORT PUBLIC-JWK-FILE
//
// fast-jwt runs with its verification cache on (its own default size); jose
// has none.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const http = require("http");

const [library, port, jwkFile] = process.argv.slice(2);
const jwk = JSON.parse(fs.readFileSync(jwkFile, "utf8"));
const publicKey = crypto.createPublicKey({ key: jwk, format: "jwk" });

const HEADERS = [
  ["X-Auth-Subject", "sub"], ["X-Auth-Email", "email"], ["X-Auth-Role", "role"],
  ["X-Auth-Tenant", "tenant_id"], ["X-Auth-Scope", "scope"],
];
const PRINTABLE = /^[\x20-\x7e]*$/;

function bearer(request) {
  const authorization = request.headers.authorization;
  return authorization && authorization.startsWith("Bearer ") ? authorization.slice(7) : null;
}

function allow(response, claims) {
  const headers = { "Content-Length": "0" };
  for (const [header, claim] of HEADERS) {
    const value = claims[claim];
    headers[header] = typeof value === "string" && PRINTABLE.test(value) ? value : "";
  }
  response.writeHead(200, headers).end();
}

function deny(response) {
  response.writeHead(401, {
    "Content-Length": "0",
    "WWW-Authenticate": 'Bearer error="invalid_token", error_description="the token is not valid"',
  }).end();
}

let verify;
if (library === "jose") {
  const jose = require("jose");
  verify = (token, response) =>
    jose.jwtVerify(token, publicKey, { algorithms: ["EdDSA"] })
      .then(({ payload }) => allow(response, payload), () => deny(response));
} else if (library === "fast-jwt") {
  const { createVerifier } = require("fast-jwt");
  const verifier = createVerifier({
    key: publicKey.export({ type: "spki", format: "pem" }), algorithms: ["EdDSA"], cache: true,
  });
  verify = (token, response) => {
    let claims;
    try {
      claims = verifier(token);
    } catch {
      return deny(response);
    }
    allow(response, claims);
  };
} else {
  console.error(`server.js: unknown library '${library}' (jose or fast-jwt)`);
  process.exit(2);
}

http.createServer((request, response) => {
  if (request.url === "/healthz") return response.writeHead(200, { "Content-Length": "0" }).end();
  if (!request.url.startsWith("/auth")) return response.writeHead(404, { "Content-Length": "0" }).end();
  const token = bearer(request);
  if (token === null) return deny(response);
  verify(token, response);
}).listen(Number(port), "127.0.0.1");
