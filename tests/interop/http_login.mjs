// Logs in with quillgate's URL using plain HTTPS requests, as a browser without scripts
// would: follows redirects, keeps cookies, fills the provider's sign-in and consent forms,
// reaches the redirect URI, then redeems the code at the token endpoint with the client's
// secret (client_secret_basic, RFC 6749 section 2.3.1) and checks the ID token.

import { verify } from 'node:crypto';
import https from 'node:https';

import { check, checkArrival, clientId, loginUrl, runTest, scopes } from './harness.mjs';

// One HTTPS request that trusts only the test's certificate.
function request(url, { method = 'GET', headers = {}, body, ca }) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Cookies by name, each sent only under its path.
class CookieJar {
  cookies = new Map();

  store(setCookie = []) {
    for (const header of setCookie) {
      const [pair, ...attributes] = header.split(';').map((s) => s.trim());
      const name = pair.slice(0, pair.indexOf('='));
      const value = pair.slice(pair.indexOf('=') + 1);
      const pathAttribute = attributes.find((a) => /^path=/i.test(a));
      const expired = attributes.some(
        (a) => /^expires=/i.test(a) && Date.parse(a.slice(8)) < Date.now());
      if (expired || value === '') this.cookies.delete(name);
      else this.cookies.set(name, { value, path: pathAttribute ? pathAttribute.slice(5) : '/' });
    }
  }

  header(url) {
    return [...this.cookies].filter(([, c]) => url.pathname.startsWith(c.path))
      .map(([name, c]) => `${name}=${c.value}`).join('; ');
  }
}

// What a page says, for a failure message: its text without markup, shortened.
const summary = (html) => html.replace(/<style[\s\S]*?<\/style>|<[^>]*>/g, ' ')
  .replace(/&#39;/g, "'").replace(/&quot;/g, '"').replace(/&amp;/g, '&')
  .replace(/\s+/g, ' ').trim().slice(0, 300);

// Follows the login from `start` until the provider redirects to `redirectUri`; returns where
// it was sent.
async function signIn(start, redirectUri, ca) {
  const jar = new CookieJar();
  let url = new URL(start);
  const send = async (target, options = {}) => {
    const headers = { ...options.headers, cookie: jar.header(target) };
    const res = await request(target, { ...options, headers, ca });
    jar.store(res.headers['set-cookie']);
    return res;
  };
  let response = await send(url);
  for (let step = 0; step < 12; step += 1) {
    if (response.status >= 300 && response.status < 400) {
      url = new URL(response.headers.location, url);
      if (url.href.startsWith(redirectUri)) return url;
      response = await send(url);
    } else if (response.status === 200 && /<form/.test(response.text)) {
      // The sign-in form asks for a login name and a password, the consent form for nothing.
      const page = response.text;
      const action = /<form[^>]*action="([^"]*)"/.exec(page)[1].replaceAll('&amp;', '&');
      const fields = new URLSearchParams();
      const hidden = /<input type="hidden" name="([^"]*)" value="([^"]*)"/g;
      for (const [, name, value] of page.matchAll(hidden)) {
        fields.set(name, value);
      }
      if (/name="login"/.test(page)) {
        fields.set('login', 'alice');
        fields.set('password', 'anything');
      }
      url = new URL(action, url);
      response = await send(url, { method: 'POST', body: fields.toString(),
        headers: { 'content-type': 'application/x-www-form-urlencoded' } });
    } else {
      throw new Error(
        `the provider answered ${response.status} at ${url.pathname}: ${summary(response.text)}`);
    }
  }
  throw new Error('the login did not reach the redirect URI in 12 steps');
}

// RFC 6749 Appendix B: form-urlencoding, as client_secret_basic asks of the id and secret.
const formEncode = (s) => encodeURIComponent(s).replace(/[!'()*]/g,
  (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

await runTest('HTTP login', async (peer) => {
  const url = loginUrl(peer);
  const arrivedAt = await signIn(url, peer.redirectUri, peer.ca);
  await request(arrivedAt, { ca: peer.ca });  // the redirect URI records what arrives
  check(peer.arrivals.length === 1, `${peer.arrivals.length} requests reached the redirect URI`);
  const code = checkArrival(peer.arrivals[0], url, peer.issuer);

  const credentials = `${formEncode(clientId)}:${formEncode(peer.secret)}`;
  const token = await request(`${peer.issuer}/oauth/token`, {
    method: 'POST',
    ca: peer.ca,
    headers: {
      authorization: `Basic ${Buffer.from(credentials).toString('base64')}`,
      'content-type': 'application/x-www-form-urlencoded',
    },
    body: new URLSearchParams({
      grant_type: 'authorization_code', code, redirect_uri: peer.redirectUri,
    }).toString(),
  });
  const answer = JSON.parse(token.text);
  check(token.status === 200,
    `the token endpoint answered ${token.status}: ${answer.error}: ${answer.error_description}`);

  const [header, payload, signature] = answer.id_token.split('.');
  check(verify('sha256', Buffer.from(`${header}.${payload}`), peer.publicKey,
    Buffer.from(signature, 'base64url')), 'the ID token is not signed with the provider\'s key');
  const claims = JSON.parse(Buffer.from(payload, 'base64url').toString());
  check(claims.aud === clientId,
    `the ID token is for ${JSON.stringify(claims.aud)}, not ${JSON.stringify(clientId)}`);
  check(claims.iss === peer.issuer, `the ID token was issued by ${claims.iss}`);
  const granted = answer.scope.split(' ').sort();
  check(JSON.stringify(granted) === JSON.stringify([...scopes].sort()),
    `granted scopes: ${answer.scope}`);
});
