// An e-mail's HTML body as the review previews it: nothing it would fetch from elsewhere is fetched
// (each blocked thing shown by the image marker), and a link whose text names another address is
// flagged.
import { describe, expect, it } from 'vitest';
import { notchTexts } from '../texts';
import { emailHtml } from './email';

function dom(html: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = html;
  return holder;
}

describe('e-mail HTML', () => {
  const t = notchTexts('es');
  const marker = t.blockedImage;
  const markers = (html: HTMLElement) => html.textContent?.split(marker).length ?? 0;
  // Attributes that make a page fetch something; of the links, only the href of a and area stays.
  const kFetching = ['src', 'srcset', 'poster', 'background', 'data', 'href', 'xlink:href', 'lowsrc', 'dynsrc', 'ping'];
  // And any value that names a resource by url(), plainly or behind a CSS escape.
  const fetching = (html: HTMLElement) => [...html.querySelectorAll('*')].flatMap((element) =>
    [...element.attributes].filter((a) => (kFetching.includes(a.name) && !(a.name === 'href' && /^(a|area)$/i.test(element.localName))) || /url\(|\\/i.test(a.value))
      .map((a) => `${element.localName} ${a.name}`));

  it.each([
    ['an image', '<p>Hola</p><img src="https://tracker.example.org/p.gif">', 1],
    ['a video poster and its sources', '<video poster="https://x.example/p.jpg" src="https://x.example/v.mp4"><source src="https://x.example/v.webm"></video>', 1],
    ['a picture with sources', '<picture><source srcset="https://x.example/a.webp 1x"><img src="https://x.example/a.jpg"></picture>', 1],
    ['a sound', '<audio src="https://x.example/a.mp3"></audio>', 1],
    ['a table background', '<table background="https://x.example/bg.png"><tr><td background="https://x.example/c.png">celda</td></tr></table>', 2],
    ['an image in SVG', '<svg><image href="https://x.example/i.png"></image><image xlink:href="https://x.example/j.png"></image></svg>', 2],
    ['SVG paint, filter, mask, clip and markers by url()',
      '<svg><rect fill="url(https://x.example/f.svg#p)" filter="url(https://x.example/f.svg#f)" mask="url(https://x.example/m.svg#m)" ' +
      'clip-path="url(https://x.example/c.svg#c)"></rect><path marker-start="url(https://x.example/a.svg#s)" marker-mid="URL( https://x.example/a.svg#m)" ' +
      'marker-end="url(https://x.example/a.svg#e)"></path></svg>', 2],
    ['SVG paint by a url() behind a CSS escape', '<svg><rect fill="u\\72 l(https://x.example/f.svg#p)"></rect></svg>', 1],
    ['an image in an SVG filter', '<svg><filter id="f"><feImage href="https://x.example/i.png"></feImage></filter></svg>', 1],
    ['an SVG mask by an image set', '<svg><rect mask="image-set(\'https://x.example/m.png\' 1x)"></rect></svg>', 1],
  ])('%s is blocked with the image marker and nothing fetches', (_name, source, count) => {
    const html = dom(emailHtml(source, t));
    expect(fetching(html)).toEqual([]);
    expect(markers(html) - 1).toBe(count);
    // Text inside a drawing is not shown: the marker stands outside it.
    expect([...html.querySelectorAll('svg')].filter((svg) => svg.textContent?.includes(marker))).toEqual([]);
  });

  it('keeps the text around what it blocks', () => {
    expect(dom(emailHtml('<table background="https://x.example/bg.png"><tr><td>celda</td></tr></table>', t)).textContent).toContain('celda');
  });

  it.each([
    ['a link whose text names its own host', '<a href="https://example.com/reserva">example.com/reserva</a>', 'a', false],
    ['a link whose text names another host', '<a href="https://example.net/reserva">example.com/reserva</a>', 'a', true],
    ['an area whose text names another host', '<map name="m"><area href="https://example.net/" alt="banco.example.com"></map>', 'area', true],
    ['an area with an unsafe address', '<map name="m"><area href="javascript:alert(1)" alt="x"></map>', 'area', false],
  ])('%s', (_name, source, tag, flagged) => {
    const html = dom(emailHtml(source, t));
    const link = html.querySelector(tag);
    const href = link?.getAttribute('href');
    if (href) {
      expect(href).toMatch(/^https:/);
      expect([link?.getAttribute('target'), link?.getAttribute('rel')]).toEqual(['_blank', 'noopener noreferrer']);
    }
    expect(html.querySelector('.wl-flag') !== null).toBe(flagged);
    if (flagged) expect(html.querySelector('.wl-flag')?.textContent).toContain('example.net');
  });
});
