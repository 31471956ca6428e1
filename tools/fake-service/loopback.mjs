// Listening on the loopback address under both the names "localhost" resolves to, 127.0.0.1 and
// ::1, on one port. Kivo connects to "localhost" and may try ::1 first: a stand-in that answered
// on 127.0.0.1 alone while another program held the port on ::1 would leave Kivo talking to that
// program. So a port taken on either address is refused with EADDRINUSE; only a machine without
// an IPv6 loopback is served on 127.0.0.1 alone. With port 0 the port is chosen on 127.0.0.1 and
// chosen again when ::1 has it taken.

const NO_IPV6 = new Set(['EADDRNOTAVAIL', 'EAFNOSUPPORT']);

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const failed = (error) => reject(error);
    server.once('error', failed);
    server.listen(port, host, () => {
      server.off('error', failed);
      resolve();
    });
  });
}

const close = (server) => new Promise((resolve) => server.close(() => resolve()));

// Starts `createServer()` on 127.0.0.1 and again on ::1 at the same port; answers the servers.
// Rejects with the listen error (its `code` says why, its `address` where).
export async function listenOnLoopback(createServer, port) {
  for (let attempt = 1; ; attempt++) {
    const v4 = createServer();
    await listen(v4, port, '127.0.0.1');
    const v6 = createServer();
    try {
      await listen(v6, v4.address().port, '::1');
      return [v4, v6];
    } catch (error) {
      if (NO_IPV6.has(error.code)) return [v4];
      await close(v4);
      if (port === 0 && error.code === 'EADDRINUSE' && attempt < 20) continue;
      throw error;
    }
  }
}

// The one line a stand-in ends with when it cannot listen: what stands in the way, in words.
export function listenProblem(error) {
  if (error.code === 'EADDRINUSE') return 'another program is using it';
  if (error.code === 'EACCES') return 'permission denied';
  return error.message;
}
