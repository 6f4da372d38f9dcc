"""The test relay for plain (non-async) tests: its event loop runs in a thread of its own.

    with RelayThread(tls="trusted") as relay:
        host = Host(env={"VELORIN_CLOUD_URL": relay.url, "SSL_CERT_FILE": relay.ca_file}).start()
        agent = relay.next_agent(timeout=10)      # blocks; an AgentLink seen through the thread
        s = agent.open_session(owner=True)
        s.send('{"type":"ping"}')
        assert s.recv_json(5) == {"type": "pong"}

Every coroutine method of Relay, AgentLink, Session and BrowserConn becomes a
blocking call that runs on the relay's loop; plain methods run there too;
attributes are read as they are (lists are the live ones: copy before
iterating while the relay runs). Objects of those classes come back wrapped
the same way. `wait_until(predicate)` calls the predicate on the relay's loop.
"""

import asyncio
import inspect
import threading

import relay as relay_module

_WRAPPED = (relay_module.Relay, relay_module.AgentLink, relay_module.Session, relay_module.BrowserConn)


def _wrap(value, loop):
    if isinstance(value, _WRAPPED):
        return Blocking(value, loop)
    if isinstance(value, list) and value and all(isinstance(v, _WRAPPED) for v in value):
        return [Blocking(v, loop) for v in value]
    if isinstance(value, dict) and value and all(isinstance(v, _WRAPPED) for v in value.values()):
        return {k: Blocking(v, loop) for k, v in value.items()}
    return value


class Blocking:
    """A relay object whose methods block the calling thread while they run on the relay's loop."""

    def __init__(self, target, loop):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_loop", loop)

    def __repr__(self):
        return f"Blocking({self._target!r})"

    def __eq__(self, other):
        return isinstance(other, Blocking) and other._target is self._target

    def __hash__(self):
        return id(self._target)

    def __getattr__(self, name):
        attr = getattr(self._target, name)
        if not inspect.ismethod(attr):
            return _wrap(attr, self._loop)
        loop = self._loop

        def call(*args, **kwargs):
            async def run():
                result = attr(*args, **kwargs)
                return await result if inspect.isawaitable(result) else result
            return _wrap(asyncio.run_coroutine_threadsafe(run(), loop).result(), loop)
        return call

    def __setattr__(self, name, value):
        async def store():
            setattr(self._target, name, value)
        asyncio.run_coroutine_threadsafe(store(), self._loop).result()


class RelayThread(Blocking):
    """Starts a Relay (same arguments) on a loop in a daemon thread; stop() or `with` ends both."""

    def __init__(self, **kwargs):
        loop = asyncio.new_event_loop()
        thread = threading.Thread(target=loop.run_forever, name="test-relay", daemon=True)
        thread.start()
        target = relay_module.Relay(**kwargs)
        super().__init__(target, loop)
        object.__setattr__(self, "_thread", thread)
        try:
            asyncio.run_coroutine_threadsafe(target.start(), loop).result(30)
        except BaseException:
            self._shutdown()
            raise

    def stop(self):
        try:
            asyncio.run_coroutine_threadsafe(self._target.stop(), self._loop).result(30)
        finally:
            self._shutdown()

    def _shutdown(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
