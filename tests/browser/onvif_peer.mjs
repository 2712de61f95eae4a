// An ONVIF camera/NVR stand-in for the browser tests: SOAP device and media
// services on 127.0.0.1 that check the WS-Security digest, a JPEG snapshot
// address, and a WS-Discovery responder on a loopback UDP port.
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import http from 'node:http';

// A tiny valid-looking JPEG (the server checks the FF D8 FF start and the size).
const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(400, 0x20), Buffer.from([0xff, 0xd9])]);

function soap(body) {
  return '<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" ' +
    'xmlns:tt="http://www.onvif.org/ver10/schema"><env:Body>' + body + '</env:Body></env:Envelope>';
}
function between(s, a, b) {
  const i = s.indexOf(a);
  if (i < 0) return '';
  const j = s.indexOf(b, i + a.length);
  return j < 0 ? '' : s.slice(i + a.length, j);
}

export class OnvifNvr {
  // `channels`: how many video sources answer with a picture (the rest have no profile).
  constructor({ user, pass, channels }) {
    Object.assign(this, { user, pass, channels, snapshots: 0, jpeg: JPEG });
    this.http = http.createServer((req, res) => this.answer(req, res));
  }
  async start() {
    await new Promise((r) => this.http.listen(0, '127.0.0.1', r));
    this.port = this.http.address().port;
    return this;
  }
  signed(body) {
    const digest = between(body, '#PasswordDigest">', '</wsse:Password>');
    const nonce = Buffer.from(between(body, '#Base64Binary">', '</wsse:Nonce>'), 'base64');
    const created = between(body, '<wsu:Created>', '</wsu:Created>');
    const want = crypto.createHash('sha1').update(Buffer.concat([nonce, Buffer.from(created + this.pass)])).digest('base64');
    return between(body, '<wsse:Username>', '</wsse:Username>') === this.user && digest === want;
  }
  answer(req, res) {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const send = (status, text, type = 'application/soap+xml') => {
        res.writeHead(status, { 'Content-Type': type, Connection: 'close' });
        res.end(text);
      };
      if (req.method === 'GET') {
        this.snapshots++;
        return send(200, this.jpeg, 'image/jpeg');
      }
      const action = between(body, '<s:Body><', '/>') || between(body, '<s:Body><', '>');
      if (action.startsWith('tds:GetSystemDateAndTime')) return send(200, soap('<tds:GetSystemDateAndTimeResponse/>'));
      if (!this.signed(body)) return send(400, soap('<env:Fault><env:Value>ter:NotAuthorized</env:Value></env:Fault>'));
      const self = `http://127.0.0.1:${this.port}`;
      if (action.startsWith('tds:GetCapabilities'))
        return send(200, soap(`<tds:GetCapabilitiesResponse><tt:Media><tt:XAddr>${self}/onvif/media</tt:XAddr></tt:Media></tds:GetCapabilitiesResponse>`));
      if (action.startsWith('trt:GetProfiles')) {
        let xml = '<trt:GetProfilesResponse>';
        for (let ch = 1; ch <= this.channels; ch++)
          xml += `<trt:Profiles token="p${ch}"><tt:SourceToken>V${ch}</tt:SourceToken><tt:Encoding>H264</tt:Encoding><tt:Width>1280</tt:Width></trt:Profiles>`;
        return send(200, soap(xml + '</trt:GetProfilesResponse>'));
      }
      if (action.startsWith('trt:GetSnapshotUri')) {
        const token = between(body, '<trt:ProfileToken>', '</trt:ProfileToken>');
        return send(200, soap(`<trt:GetSnapshotUriResponse><tt:Uri>${self}/snap/${token}.jpg</tt:Uri></trt:GetSnapshotUriResponse>`));
      }
      return send(400, soap('<env:Fault/>'));
    });
  }
  async stop() { await new Promise((r) => this.http.close(r)); }
}

// Answers every WS-Discovery probe with one ProbeMatch per device.
export class DiscoveryResponder {
  constructor(devices) {
    this.devices = devices;
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (msg, from) => {
      if (!String(msg).includes('d:Probe')) return;
      for (const d of this.devices) {
        const reply = `<e:Envelope><e:Body><d:ProbeMatches><d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types>` +
          `<d:Scopes>onvif://www.onvif.org/name/${d.name}</d:Scopes><d:XAddrs>${d.xaddr}</d:XAddrs></d:ProbeMatch>` +
          `</d:ProbeMatches></e:Body></e:Envelope>`;
        this.socket.send(reply, from.port, from.address);
      }
    });
  }
  async start() {
    await new Promise((r) => this.socket.bind(0, '127.0.0.1', r));
    this.port = this.socket.address().port;
    return this;
  }
  stop() { this.socket.close(); }
}
