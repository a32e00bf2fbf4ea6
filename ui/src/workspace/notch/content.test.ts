// Agent replies as the page shows them: sanitised Markdown, facts, the console's stop reason,
// and personal panels with their limits.
import { describe, expect, it } from 'vitest';
import { factsOf, renderMarkdown, safeLink, stopReason } from './content';
import { kBlockMax, panelSaveKey, readPanel, replyPanel } from './panel';

function dom(html: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = html;
  return holder;
}

describe('Markdown', () => {
  it('renders a table', () => {
    const html = dom(renderMarkdown('| Proveedor | Precio |\n|---|---:|\n| Norte | 1.240 € |\n| Sur | 980 € |'));
    expect([...html.querySelectorAll('th')].map((th) => th.textContent)).toEqual(['Proveedor', 'Precio']);
    expect([...html.querySelectorAll<HTMLTableRowElement>('tbody tr')].map((tr) => [...tr.cells].map((td) => td.textContent))).toEqual([['Norte', '1.240 €'], ['Sur', '980 €']]);
    expect(html.querySelector('td[align="right"]')?.textContent).toBe('1.240 €');
  });

  it.each([
    ['a script element', '<script>window.hacked = 1</script>\n\nhola'],
    ['an event handler', '<img src=x onerror="window.hacked=1"> <b onclick="window.hacked=1">b</b>'],
    ['a link with a handler in its title', '[a](https://example.com "x\\" onmouseover=\\"window.hacked=1")'],
    ['an inline SVG', '<svg><script>window.hacked=1</script></svg>'],
    ['an iframe', '<iframe src="https://example.com"></iframe>'],
    ['a style attribute', '<p style="color:red">rojo</p>'],
  ])('leaves no script, handler or markup from %s', (_name, markdown) => {
    const html = dom(renderMarkdown(markdown));
    expect(html.querySelector('script, iframe, svg, img, style, [style]')).toBeNull();
    const attributes = [...html.querySelectorAll('*')].flatMap((element) => [...element.attributes].map((a) => a.name));
    expect(attributes.filter((name) => name.startsWith('on'))).toEqual([]);
  });

  it('shows raw HTML as text', () => {
    expect(dom(renderMarkdown('<b>negrita</b>')).textContent?.trim()).toBe('<b>negrita</b>');
  });

  it('keeps only http and https links without credentials, opening as new windows', () => {
    const html = dom(renderMarkdown(
      '[ok](https://example.com/a) [js](javascript:alert(1)) [cred](https://user:pw@example.com/) [rel](/local) [mail](mailto:a@b.c) <https://auto.example.com>',
    ));
    const links = [...html.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.com/a', 'https://auto.example.com/']);
    expect(links.every((a) => a.target === '_blank' && a.rel === 'noopener noreferrer')).toBe(true);
    expect(html.textContent).toContain('js');
    expect(html.textContent).toContain('cred');
  });

  it('shows images by their alternative text and fetches nothing', () => {
    const html = dom(renderMarkdown('![gráfico de ventas](https://tracker.example.org/p.png)'));
    expect(html.querySelector('img')).toBeNull();
    expect(html.textContent?.trim()).toBe('gráfico de ventas');
  });

  it.each([
    ['https://a.example/x', 'https://a.example/x'],
    ['http://a.example', 'http://a.example/'],
    ['ftp://a.example', undefined],
    ['https://u@a.example', undefined],
    ['//a.example', undefined],
  ])('link %s is kept as %s', (href, expected) => {
    expect(safeLink(href)).toBe(expected);
  });
});

describe('Markdown links', () => {
  const say = (host: string) => `lleva a ${host}`;
  it.each([
    ['text naming its own host', '[example.com/reserva](https://example.com/reserva)', undefined],
    ['text naming its own host behind www', '[www.example.com](https://example.com/)', undefined],
    ['text that names no host', '[la reserva](https://example.net/reserva)', undefined],
    ['text naming another host', '[example.com/reserva](https://example.net/reserva)', ' ⚠ lleva a example.net'],
    ['bold text naming another host', '[**banco.example.com**](https://banco.example.net/)', ' ⚠ lleva a banco.example.net'],
    ['an address written out that leads elsewhere', '[https://example.com](https://example.net/)', ' ⚠ lleva a example.net'],
    // Text that reads as something it is not, though it names the host it leads to.
    ['a Cyrillic "о" in the host it names', '[bancо.example.com](https://bancо.example.com/)', ' ⚠ lleva a xn--banc-85d.example.com'],
    ['a right-to-left override turning its text around', '[\u202Emoc.elpmaxe](https://example.com/)', ' ⚠ lleva a example.com'],
    ['a zero-width space in its text', '[exa\u200Bmple.com](https://example.com/)', ' ⚠ lleva a example.com'],
  ])('a link with %s is flagged: %j', (_name, markdown, flag) => {
    const html = dom(renderMarkdown(markdown, say));
    expect(html.querySelector('a')?.getAttribute('href')).toMatch(/^https:/);
    expect(html.querySelector('.wl-flag')?.textContent).toBe(flag);
  });
});

describe('facts', () => {
  it('reads a flat JSON object of 1 to 20 scalar fields', () => {
    expect(factsOf('{"pedido": "A-12", "total": 18.5, "pagado": true, "nota": null}')).toEqual([
      ['pedido', 'A-12'], ['total', '18.5'], ['pagado', 'true'], ['nota', '—'],
    ]);
  });

  it.each([
    ['a nested object', '{"a": {"b": 1}}'],
    ['an array field', '{"a": [1]}'],
    ['an empty object', '{}'],
    ['21 fields', JSON.stringify(Object.fromEntries(Array.from({ length: 21 }, (_, i) => [`k${i}`, i])))],
    ['an array', '[1, 2]'],
    ['text', 'hola'],
    ['a reply over 65,536 characters', `{"a": "${'x'.repeat(65_536)}"}`],
  ])('is not facts: %s', (_name, reply) => {
    expect(factsOf(reply)).toBeUndefined();
  });
});

describe('stop reason', () => {
  it.each([
    ['runtime_timeout', 'x VeldroBot paró la tarea (model) y', { what: 'model', tool: '?' }],
    ['runtime_failed', 'VeldroBot paró la tarea (tool:hojas.actualizar)', { what: 'tool', tool: 'hojas.actualizar' }],
    ['runtime_failed', 'VeldroBot paró la tarea (loop)', { what: 'loop', tool: '?' }],
    ['runtime_failed', 'VeldroBot paró la tarea (sleep)', undefined],
    ['runtime_failed', `VeldroBot paró la tarea (tool:${'a'.repeat(81)})`, undefined],
    ['runtime_failed', 'VeldroBot paró la tarea (tool:a b)', undefined],
    ['tool_error', 'VeldroBot paró la tarea (time)', undefined],
  ])('%s with %j', (failure, result, expected) => {
    expect(stopReason(failure, result)).toEqual(expected);
  });
});

describe('personal panels', () => {
  const panel = (blocks: unknown[], extra: object = {}) => JSON.stringify({ format: 'veldro-view', version: 1, title: 'Ventas', blocks, ...extra });
  const table = { type: 'table', columns: ['Región', 'Pedidos'], rows: [['Norte', 52], ['Sur', null]] };

  it('reads the four kinds of block', () => {
    const read = readPanel(panel([
      table, { type: 'list', items: ['a', 1, true] }, { type: 'metrics', items: [{ label: 'Pedidos', value: 128, unit: 'u' }] },
      { type: 'button', label: 'Más', ask: 'Dame más' },
    ]));
    expect(read?.blocks.map((block) => block.type)).toEqual(['table', 'list', 'metrics', 'button']);
  });

  it.each([
    ['another format', panel([table], { format: 'other' })],
    ['another version', panel([table], { version: 2 })],
    ['an extra key', panel([table], { extra: 1 })],
    ['a blank title', panel([table], { title: '   ' })],
    ['a title of 81 characters', panel([table], { title: 'x'.repeat(81) })],
    ['no blocks', panel([])],
    ['seven blocks', panel(Array(7).fill(table))],
    ['a row of another length', panel([{ ...table, rows: [['Norte']] }])],
    ['13 columns', panel([{ type: 'table', columns: Array(13).fill('c'), rows: [] }])],
    ['a blank column', panel([{ type: 'table', columns: [' '], rows: [] }])],
    ['a cell of 501 characters', panel([{ type: 'list', items: ['x'.repeat(501)] }])],
    ['a cell that is an object', panel([{ type: 'list', items: [{}] }])],
    ['an infinite number', '{"format":"veldro-view","version":1,"title":"t","blocks":[{"type":"list","items":[1e999]}]}'],
    ['25 metrics', panel([{ type: 'metrics', items: Array(25).fill({ label: 'a', value: 1 }) }])],
    ['a metric with another key', panel([{ type: 'metrics', items: [{ label: 'a', value: 1, colour: 'red' }] }])],
    ['a button asking more than 4000 characters', panel([{ type: 'button', label: 'b', ask: 'x'.repeat(4001) }])],
    ['a block with an extra key', panel([{ ...table, note: 'x' }])],
    ['201 rows', panel([{ type: 'list', items: Array(201).fill(1) }])],
    ['2001 cells', panel([{ type: 'table', columns: Array(11).fill('c'), rows: Array(182).fill(Array(11).fill(1)) }])],
    ['not JSON', '{"format":'],
  ])('is not a panel: %s', (_name, source) => {
    expect(readPanel(source)).toBeUndefined();
  });

  it('takes exactly the 200 rows and 2000 cells', () => {
    expect(readPanel(panel([{ type: 'list', items: Array(200).fill(1) }]))).toBeDefined();
    expect(readPanel(panel([{ type: 'table', columns: Array(10).fill('c'), rows: Array(200).fill(Array(10).fill(1)) }]))).toBeDefined();
  });

  it('refuses a block over 32,768 bytes even when it has fewer characters', () => {
    const filler = 'ñ'.repeat(kBlockMax / 2);
    expect(readPanel(panel([{ type: 'list', items: [] }], { filler }))).toBeUndefined();
  });

  it('finds exactly one veldro-view block in a reply, and keeps the rest', () => {
    const source = panel([table]);
    const reply = `Antes\n\n\`\`\`veldro-view\n${source}\n\`\`\`\n\nDespués`;
    expect(replyPanel(reply)).toMatchObject({ source, rest: 'Antes\n\nDespués' });
    expect(replyPanel(`${reply}\n\`\`\`veldro-view\n${source}\n\`\`\``)).toBeUndefined();
    expect(replyPanel(`\`\`\`json\n${source}\n\`\`\``)).toBeUndefined();
    expect(replyPanel(reply + 'x'.repeat(131_072))).toBeUndefined();
  });

  it('keys a saved panel by the SHA-256 of worker, conversation, task and block', async () => {
    const key = await panelSaveKey('wk-1', 'ss-1', 'tk-1', '{}');
    expect(key).toMatch(/^view-[0-9a-f]{64}$/);
    expect(await panelSaveKey('wk-1', 'ss-1', 'tk-2', '{}')).not.toBe(key);
  });
});
