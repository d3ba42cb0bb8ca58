"""The top kernels of a profile report by total cycles, with pandas: what
`vorn-package report --top N` lists.

    python3 kernel_summary.py run.vprof [N]
"""
import sys

import vorn_package as vp

frame = vp.ProfileReportView.open(sys.argv[1]).to_pandas()
top = (frame.groupby("kernel", observed=True).cycles.agg(["count", "sum"])
       .rename(columns={"sum": "cycles"}).reset_index().astype({"kernel": str})
       .sort_values(["cycles", "kernel"], ascending=[False, True])
       .head(int(sys.argv[2]) if len(sys.argv) > 2 else 10))
top["share_percent"] = 100 * top.cycles / frame.cycles.sum()
print(top.to_string(index=False, formatters={"share_percent": "{:.1f}".format}))
