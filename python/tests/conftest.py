"""Shared fixtures: applications, runtime outputs and reports made with the
module itself, written to files in a temporary directory."""
import struct

import pytest

import vorn_package as vp


def sample():
    return vp.Application(tiles=[vp.TileImage(physical_tile=0, entry_point=0x4c000, command_address=0x4c100,
                                              diagnostic_address=0x4c200,
                                              segments=[vp.Segment(address=0x4c000, memory_size=8,
                                                                   data=b"\x01\x02\x03\x04", flags=5)])])


def profiled(tiles=3, steps=4, wrap_tile=1):
    """An application with plans for `tiles` tiles of `steps` steps, and a
    runtime output whose counters wrap on tile `wrap_tile`."""
    app = vp.Application(compiler_version="pytest")
    kinds = [vp.ProfileStepKind.Exchange, vp.ProfileStepKind.Compute, vp.ProfileStepKind.Synchronization,
             vp.ProfileStepKind.Idle]
    cycles = vp.Binding(name="profile.cycles", dtype="u32", shape=[tiles * (steps + 1)])
    output = bytearray(b"\xa5" * 12)  # the binding before the counters
    slices, plans, tile_images = [], [], []
    for t in range(tiles):
        tile_images.append(vp.TileImage(physical_tile=t, segments=[vp.Segment(address=0x4c000, memory_size=16)]))
        start = 0xFFFFFF00 if t == wrap_tile else 1000 * t
        counters = [start]
        for i in range(steps):
            counters.append((counters[-1] + 37 * (i + 1) + t) % 2**32)
        plan_steps = [vp.ProfileStep(local_index=i, phase=i // 2, epoch=t, operation=f"op{i % 3}", kind=kinds[i % 4],
                                     kernel=f"kernel{(i + t) % 2}", exchange_event_cycles=i * 10,
                                     metadata=[vp.ProfileMetadata(name="n", value=str(i))])
                      for i in range(steps)]
        plans.append(vp.TileProfilePlan(physical_tile=t, steps=plan_steps))
        slices.append(vp.RegionSlice(tile=t, tile_address=0x4c100, file_offset=4 * (steps + 1) * t,
                                     size=4 * (steps + 1)))
        output += struct.pack(f"<{steps + 1}I", *counters)
    cycles.slices = slices
    app.tiles = tile_images
    app.outputs = [vp.Binding(name="logits", dtype="u8", shape=[12],
                              slices=[vp.RegionSlice(tile=0, tile_address=0x4c200, file_offset=0, size=12)]),
                   cycles]
    app.profile_tiles = plans
    return app, bytes(output)


@pytest.fixture
def report_file(tmp_path):
    app, output = profiled()
    report = app.profile_report(output, 1_500_000_000)
    path = tmp_path / "run.vprof"
    path.write_bytes(report.write())
    return path, report


@pytest.fixture
def package_file(tmp_path):
    app, _ = profiled()
    path = tmp_path / "app.vpkg"
    path.write_bytes(app.write())
    return path, app
