// A certified OpenID provider (npm oidc-provider) for end-to-end tests, on
// 127.0.0.1 under the issuer path /realms/tarnwell. One public native client
// with PKCE and loopback redirects on any port; JWT access tokens that carry the
// user's sub, email, name and preferred_username; refresh tokens rotate.
// Prints "listening on ISSUER" once ready. The login page accepts any user name
// with any password; the user's identity is derived from that name.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import Provider from 'oidc-provider';

const prefix = '/realms/tarnwell';
const clientId = 'tarnwell-video-desktop';

// With TLS_CERT and TLS_KEY (PEM files) set, the provider speaks https.
const { TLS_CERT, TLS_KEY } = process.env;
const tlsMode = Boolean(TLS_CERT && TLS_KEY);
const server = tlsMode
  ? https.createServer({ cert: fs.readFileSync(TLS_CERT), key: fs.readFileSync(TLS_KEY) })
  : http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `${tlsMode ? 'https' : 'http'}://127.0.0.1:${server.address().port}${prefix}`;

function identity(login) {
  return {
    sub: login,
    email: `${login}@example.com`,
    name: login === 'ada' ? 'Ada Lovelace' : '',
    preferred_username: login,
  };
}

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: ['http://127.0.0.1/callback/'],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
  }],
  cookies: { keys: ['reelbox-e2e-cookie-key'] },
  pkce: { required: () => true },
  scopes: ['openid', 'offline_access', 'profile', 'email'],
  claims: {
    openid: ['sub'],
    email: ['email'],
    profile: ['name', 'preferred_username'],
  },
  async findAccount(_ctx, id) {
    return { accountId: id, async claims() { return identity(id); } };
  },
  features: {
    devInteractions: { enabled: true },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => 'urn:reelbox:api',
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: 'openid profile email offline_access',
        audience: 'urn:reelbox:api',
        accessTokenFormat: 'jwt',
        accessTokenTTL: 300,
      }),
    },
  },
  async extraTokenClaims(_ctx, token) {
    if (!token.accountId) return undefined;
    const { email, name, preferred_username } = identity(token.accountId);
    return { email, name, preferred_username };
  },
  // The provider drops offline_access unless the request says prompt=consent;
  // like the production identity provider, issue refresh tokens to the client anyway.
  issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
  expiresWithSession: async () => false,
  rotateRefreshToken: true,
});

const app = provider.callback();
server.on('request', (req, res) => {
  if (req.url !== prefix && !req.url.startsWith(`${prefix}/`)) {
    res.writeHead(404).end();
    return;
  }
  // Mounted under the issuer path, as an express app would mount it.
  req.originalUrl = req.url;
  req.url = req.url.slice(prefix.length) || '/';
  app(req, res);
});

process.stdout.write(`listening on ${issuer}\n`);
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => server.close(() => process.exit(0)));
