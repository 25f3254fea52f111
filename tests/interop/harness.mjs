// What both login tests share: a local OpenID Provider (the npm package oidc-provider) on
// 127.0.0.1 over HTTPS, a quillgate built for it, and the line that quillgate prints.
//
// The provider listens on a free port with a throwaway self-signed certificate, serves its
// authorization and token endpoints at quillgate's paths, and knows one confidential client:
// quillgate's client id, a secret only this test knows, and a redirect URI on the same server
// that records what arrives. Its development sign-in pages take any login name.
//
// CTest passes QUILLGATE_SOURCE_DIR, QUILLGATE_WORK_DIR and QUILLGATE_CXX, and in a cross
// build QUILLGATE_TOOLCHAIN, the toolchain file, and QUILLGATE_EMULATOR, the command that runs
// the target's quillgate, its arguments separated by "|"; the provider and the browser run
// natively. A test that cannot run here exits 77, which CTest reports as skipped, unless
// QUILLGATE_REQUIRE_INTEROP is set.

import { execFileSync, spawnSync } from 'node:child_process';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';

// The client id needs percent-encoding: a space, "&", "=", "%", "#", "/", ";" and quotes.
export const clientId = `quillgate cli&x=1%;#/"'`;
export const scopes = ['email', 'profile', 'openid'];

const env = process.env;

// Ends the test as skipped, or as failed where the tests are required to run.
export function skip(reason) {
  if (env.QUILLGATE_REQUIRE_INTEROP) {
    console.error(`cannot run: ${reason} (QUILLGATE_REQUIRE_INTEROP is set)`);
    process.exit(1);
  }
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

export function check(ok, message) {
  if (!ok) throw new Error(message);
}

async function importProvider() {
  try {
    return (await import('oidc-provider')).default;
  } catch (error) {
    skip(`the npm packages of this test are not installed (npm ci): ${error.message}`);
  }
}

function makeCertificate(dir) {
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt',
      'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', `${dir}/key.pem`,
      '-out', `${dir}/cert.pem`], { stdio: 'pipe' });
  } catch (error) {
    skip(`openssl cannot make a certificate: ${error.message}`);
  }
  return { key: readFileSync(`${dir}/key.pem`), cert: readFileSync(`${dir}/cert.pem`) };
}

// Starts the provider; `arrivals` collects every request that reaches the redirect URI.
export async function startProvider() {
  const Provider = await importProvider();
  const work = env.QUILLGATE_WORK_DIR;
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const tls = makeCertificate(work);

  const server = https.createServer(tls);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const issuer = `https://127.0.0.1:${server.address().port}`;
  const redirectUri = `${issuer}/callback`;
  const secret = randomBytes(32).toString('base64url');
  const signing = generateKeyPairSync('rsa', { modulusLength: 2048 });

  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      client_secret: secret,
      redirect_uris: [redirectUri],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
    }],
    routes: { authorization: '/oauth/authorize', token: '/oauth/token' },
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    ttl: { Interaction: 600, Session: 600, Grant: 600, AccessToken: 600, IdToken: 600 },
    jwks: { keys: [{ ...signing.privateKey.export({ format: 'jwk' }), kid: 'test', use: 'sig' }] },
  });
  const handle = provider.callback();
  const arrivals = [];
  server.on('request', (req, res) => {
    if (req.url.startsWith('/callback')) {
      arrivals.push(new URL(req.url, issuer));
      res.end('signed in\n');
    } else {
      handle(req, res);
    }
  });
  return {
    issuer, redirectUri, secret, arrivals, ca: tls.cert, publicKey: signing.publicKey,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Builds quillgate for the provider and returns the URL of the line it prints, after checking
// the line's form, its empty standard error and its exit status.
export function loginUrl({ issuer, redirectUri }) {
  const work = env.QUILLGATE_WORK_DIR;
  const build = path.join(work, 'build');
  // An initial cache file carries the client id past every shell and list rule untouched.
  writeFileSync(path.join(work, 'settings.cmake'),
    `set(QUILLGATE_CLIENT_ID [==[${clientId}]==] CACHE STRING "")\n`);
  const cmake = (args) => execFileSync('cmake', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  try {
    cmake(['-S', env.QUILLGATE_SOURCE_DIR, '-B', build, '-C', path.join(work, 'settings.cmake'),
      `-DCMAKE_CXX_COMPILER=${env.QUILLGATE_CXX}`, '-DCMAKE_BUILD_TYPE=Release',
      '-DBUILD_TESTING=OFF', `-DQUILLGATE_PROVIDER_HOST=${issuer}`,
      `-DQUILLGATE_REDIRECT_URI=${redirectUri}`,
      ...(env.QUILLGATE_TOOLCHAIN ? [`-DCMAKE_TOOLCHAIN_FILE=${env.QUILLGATE_TOOLCHAIN}`] : [])]);
    cmake(['--build', build, '--target', 'quillgate', '--parallel', '4']);
  } catch (error) {
    throw new Error(`building quillgate failed:\n${error.stdout}${error.stderr}`);
  }

  const command = [...(env.QUILLGATE_EMULATOR ? env.QUILLGATE_EMULATOR.split('|') : []),
    path.join(build, 'quillgate')];
  const run = spawnSync(command[0], command.slice(1), { encoding: 'utf8' });
  check(run.status === 0 && run.stderr === '',
    `quillgate exited with ${run.status}, saying ${JSON.stringify(run.stderr)}`);
  const line = run.stdout;
  const lead = 'Login with identity provider: ';
  check(line.startsWith(lead) && line.endsWith('\n') && line.indexOf('\n') === line.length - 1,
    `quillgate printed ${JSON.stringify(line)}`);
  const url = line.slice(lead.length, -1);
  check(url.startsWith(`${issuer}/oauth/authorize?`), `the URL is not for ${issuer}: ${url}`);
  return url;
}

// The state in a URL as it stands: the bytes after "state=" up to the next "&", not decoded.
export function printedState(url) {
  return /[?&]state=([^&]*)/.exec(url)?.[1];
}

// Checks what reached the redirect URI: a code, the printed state byte for byte, the issuer.
export function checkArrival(arrival, url, issuer) {
  const q = arrival.searchParams;
  check(!q.has('error'),
    `the provider refused the login: ${q.get('error')}: ${q.get('error_description')}`);
  check(q.get('code'), `no code reached the redirect URI: ${arrival.search}`);
  const state = printedState(arrival.search);
  check(state === printedState(url), `state ${state} came back, ${printedState(url)} was printed`);
  check(q.get('iss') === issuer, `iss is ${q.get('iss')}, not ${issuer}`);
  return q.get('code');
}

// Starts the provider, runs `body` with it, and stops it; a failure or a hang fails the test.
export async function runTest(name, body, seconds = 100) {
  const timer = setTimeout(() => {
    console.error(`${name}: no result after ${seconds} s`);
    process.exit(1);
  }, seconds * 1000);
  const peer = await startProvider();
  try {
    await body(peer);
    console.log(`${name}: passed`);
  } catch (error) {
    console.error(`${name}: ${error.message}`);
    process.exitCode = 1;
  } finally {
    clearTimeout(timer);
    await peer.close();
  }
}
