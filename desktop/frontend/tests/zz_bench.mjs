import { startHarness } from './harness.mjs';
import { openSignedIn } from './meetings_fixture.mjs';
const h = await startHarness();
for (let i = 0; i < 3; i++) {
  let cdp;
  const w0 = performance.now();
  const p = await openSignedIn(h, { beforeLoad: async ({ page }) => { cdp = await page.context().newCDPSession(page); await cdp.send('Performance.enable'); } });
  await p.page.waitForSelector('.home-recent, #home, [data-view="home"]', { timeout: 20000 }).catch(() => {});
  await new Promise((r) => setTimeout(r, 1000));
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  console.log('wall', Math.round(performance.now() - w0), JSON.stringify({ task: m.TaskDuration?.toFixed(2), script: m.ScriptDuration?.toFixed(2), layout: m.LayoutDuration?.toFixed(2), style: m.RecalcStyleDuration?.toFixed(2), layouts: m.LayoutCount, styles: m.RecalcStyleCount, nodes: m.Nodes, heapMB: (m.JSHeapUsedSize / 1e6).toFixed(1) }));
  await p.close();
}
await h.close();
