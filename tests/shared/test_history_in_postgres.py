"""A team's history in PostgreSQL: the same records and queries as the SQLite history, its
schema made once however many laptops open it, and its URL's rules."""

import pytest

from orbisk_tools import HistoryUnavailable, open_history
from orbisk_tools.records.attempts import ImageFacts, Operator
from orbisk_tools.records.postgres import checked_url

IMAGE = ImageFacts("/images/fw.tbin", "ab" * 32, 1000, "0.2.4.0")


def test_attempts_are_recorded_and_read_as_in_a_local_history(shared):
    with open_history(shared) as records, open_history(shared) as other:
        first = records.start_attempt("run-1", "10.0.0.7:5025", IMAGE, 32, 8,
                                      operator=Operator("field", "laptop-b"))
        records.record_device(first, serial="SN-1", fpga_version_before="0.2.3.4")
        records.record_phase(first, "write")
        records.finish_attempt(first, "updated", fpga_version_after="0.2.4.0", seconds=1.5, bytes_written=1000)
        second = other.start_attempt("run-2", "10.0.0.8:5025", IMAGE, 32, 8)
        other.finish_attempt(second, "failed", reason="timeout", message="no answer", device_state="erased",
                             phase="write")
        seen = records.attempts()
        assert [(a.address, a.outcome, a.device_state) for a in seen] == [
            ("10.0.0.8:5025", "failed", "erased"), ("10.0.0.7:5025", "updated", "loaded")]
        assert records.already_loaded("SN-1", IMAGE.sha256).id == first
        assert records.count(since=None) == 2 and records.last_run_id() == "run-2"
        assert records.unfinished(records.attempt(second)).startswith("unfinished update since")
        assert records.attempt(first).operator_host == "laptop-b"


def test_a_running_attempt_runs_while_its_session_lives(shared):
    records = open_history(shared)
    attempt = records.start_attempt("run-1", "10.0.0.7:5025", IMAGE, 32, 8, operator=Operator("field", "laptop-b"))
    with open_history(shared) as reader:
        assert reader.outcome_as_read(reader.attempt(attempt)) == "running"  # on another computer, session alive
        records.close()  # the laptop is gone
        assert reader.outcome_as_read(reader.attempt(attempt)) == "ended unrecorded"


def test_a_laptop_in_another_time_zone_sees_the_running_attempt_and_the_taken_device(shared, monkeypatch):
    monkeypatch.setenv("PGTZ", "Asia/Tokyo")
    with open_history(shared) as records:
        attempt = records.start_attempt("run-1", "10.0.0.7:5025", IMAGE, 32, 8)
        records.share_site("site-a", ["10.0.0.7:5025"])
        assert records.take_device("site-a") == "10.0.0.7:5025"
        monkeypatch.setenv("PGTZ", "UTC")
        with open_history(shared) as reader:
            assert reader.outcome_as_read(reader.attempt(attempt)) == "running"
            assert reader.take_device("site-a") is None and reader.site_devices("site-a")[0].live


@pytest.mark.parametrize("url, refused", [
    ("postgresql://field:secret@127.0.0.1/site", "must not hold a password"),
    ("postgresql://field@127.0.0.1/site?password=secret", "must not hold a password"),
    ("postgresql://field@db.site.example/site", "would be reached in plain text"),
    ("postgresql://field@10.1.2.3/site?host=10.1.2.4", "would be reached in plain text"),
])
def test_a_url_with_a_password_or_a_plain_text_link_is_refused(url, refused):
    with pytest.raises(HistoryUnavailable, match=refused):
        checked_url(url)
    assert "secret" not in refused


def test_a_url_that_says_how_to_reach_another_computer_is_taken():
    for url in ("postgresql://field@db.site.example/site?sslmode=verify-full", "postgresql://field@/site",
                "postgresql://field@[::1]:5433/site", "postgresql://field@localhost/site"):
        assert checked_url(url) == url


def test_a_laptops_history_moves_into_the_teams_and_back_each_attempt_once(shared, tmp_path):
    from orbisk_tools.records.history import History
    from tests.e2e.command_line import run

    laptop = tmp_path / "laptop.sqlite3"
    with History.open(laptop) as records:
        for address in ("10.0.0.7:5025", "10.0.0.8:5025"):
            records.finish_attempt(records.start_attempt("run-1", address, IMAGE, 32, 8), "updated")
    assert run("history", "--history", laptop, "--export", tmp_path / "laptop.json").returncode == 0
    added = [run("history", "--history", shared, "--import", tmp_path / "laptop.json").stdout for _ in range(2)]
    assert added[0].startswith("2 attempts of") and added[1].startswith("0 attempts of")
    assert run("history", "--history", shared, "--export", tmp_path / "team.json").returncode == 0
    back = run("history", "--history", tmp_path / "new.sqlite3", "--import", tmp_path / "team.json").stdout
    assert back.startswith("2 attempts of")
    with History.open(tmp_path / "new.sqlite3") as copy:
        assert sorted(attempt.address for attempt in copy.attempts()) == ["10.0.0.7:5025", "10.0.0.8:5025"]
