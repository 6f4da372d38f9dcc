"""The pages the test relay serves to browsers: the host's page in cloud mode, and the placeholders."""

import asyncio
import os
import urllib.error
import urllib.request

import pytest

from relay import DEFAULT_PAGE, Relay, cloud_page

FLAG = b"<script>window.VELORIN_CLOUD = true;</script>\n"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()


async def fetch(url):
    return await asyncio.to_thread(get, url)


@pytest.mark.parametrize("html,expected", [
    (b"<head></head><body><script>let a;</script><script>b</script>",
     b"<head></head><body>" + FLAG + b"<script>let a;</script><script>b</script>"),
    (b'<head><script src="x.js"></script></head>', b"<head>" + FLAG + b'<script src="x.js"></script></head>'),
    (b"<head><title>t</title></head><body>no script</body>", b"<head><title>t</title>" + FLAG + b"</head><body>no script</body>"),
    (b"bare", b"bare\n" + FLAG),
])
def test_the_flag_is_set_before_any_script_of_the_page(html, expected):
    assert cloud_page(html) == expected


def test_the_hosts_page_reads_the_flag_the_way_the_fixture_sets_it():
    with open(DEFAULT_PAGE, "rb") as f:
        html = f.read()
    page = cloud_page(html)
    flag_at, reader_at = page.find(FLAG), page.find(b"window.VELORIN_CLOUD")
    assert 0 <= flag_at < page.find(b"<script>", flag_at + 1)
    assert reader_at == flag_at + len(b"<script>")
    assert b"!!window.VELORIN_CLOUD" in page  # the page's own reading, after the flag
    assert page.replace(FLAG, b"", 1) == html


def test_pages_and_placeholders(tmp_path):
    doc = tmp_path / "joined.html"
    doc.write_bytes(b"<!doctype html><html><head><script>var x=1;</script></head></html>")

    async def body():
        async with Relay(page=str(doc)) as relay:
            for path in ("/d/ABC123", "/d/abc?x=1", "/"):
                status, ctype, content = await fetch(relay.http_url + path)
                assert (status, ctype) == (200, "text/html; charset=utf-8")
                assert content == b"<!doctype html><html><head>" + FLAG + b"<script>var x=1;</script></head></html>"
            status, _, content = await fetch(relay.http_url + "/login?next=%2Fd%2Fab1")
            assert status == 200 and b'id="info">next=/d/ab1<' in content
            for path in ("/link/tok123", "/account"):
                assert (await fetch(relay.http_url + path))[0] == 200
            assert (await fetch(relay.http_url + "/health"))[:2] == (200, "text/plain")
            assert (await fetch(relay.http_url + "/favicon.ico"))[0] == 404
            assert (await fetch(relay.http_url + "/ws?d=X"))[0] == 426  # a socket, not a page
            assert [p for _, p in relay.http] == ["/d/ABC123", "/d/abc?x=1", "/", "/login?next=%2Fd%2Fab1",
                                                  "/link/tok123", "/account", "/health", "/favicon.ico"]
    run(body())


def test_the_page_is_read_once_at_start(tmp_path):
    doc = tmp_path / "page.html"
    doc.write_bytes(b"<script>1</script>")

    async def body():
        async with Relay(page=str(doc)) as relay:
            doc.write_bytes(b"<script>2</script>")
            assert (await fetch(relay.page_url("X")))[2] == FLAG + b"<script>1</script>"
            assert relay.page_url("X") == relay.http_url + "/d/X" and relay.page_url() == relay.http_url + "/"
    run(body())


def test_a_missing_page_fails_the_start_and_leaves_no_directory(tmp_path):
    relay = Relay(page=str(tmp_path / "missing.html"))
    with pytest.raises(FileNotFoundError):
        run(relay.start())
    assert relay.dir is None or not os.path.exists(relay.dir)
