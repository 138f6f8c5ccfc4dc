(function () {
  'use strict';
  var SVG = 'http://www.w3.org/2000/svg';
  var narrow = window.matchMedia && window.matchMedia('(max-width: 640px)').matches;

  // Sorting and filtering of the catalog table.
  var table = document.getElementById('catalog-table');
  if (table) {
    var body = table.tBodies[0];
    var heads = Array.prototype.slice.call(table.tHead.rows[0].cells);
    var count = document.getElementById('catalog-count');
    var filter = document.getElementById('catalog-filter');
    var key = function (row, col, numeric) {
      var cell = row.cells[col];
      var v = cell.hasAttribute('data-sort') ? cell.getAttribute('data-sort') : cell.textContent;
      if (!numeric) return v.trim().toLowerCase();
      return v === '' ? NaN : Number(v);
    };
    var sortBy = function (col) {
      var th = heads[col];
      var numeric = th.getAttribute('data-type') === 'number';
      var dir = th.getAttribute('aria-sort') === 'ascending' ? -1 : 1;
      var rows = Array.prototype.slice.call(body.rows);
      var keyed = rows.map(function (row, i) {
        return { row: row, key: key(row, col, numeric), i: i };
      });
      keyed.sort(function (a, b) {
        var x = a.key, y = b.key, c;
        if (numeric) {
          // empty values last, whichever the direction
          if (isNaN(x) || isNaN(y)) c = isNaN(x) - isNaN(y);
          else c = dir * (x - y);
        } else {
          c = dir * x.localeCompare(y, undefined, { numeric: true });
        }
        return c || a.i - b.i;
      });
      heads.forEach(function (h) { h.setAttribute('aria-sort', 'none'); });
      th.setAttribute('aria-sort', dir === 1 ? 'ascending' : 'descending');
      keyed.forEach(function (k) { body.appendChild(k.row); });
    };
    heads.forEach(function (th, col) {
      var b = th.querySelector('button');
      if (b) b.addEventListener('click', function () { sortBy(col); });
    });
    // every column shown is searched: a row's whole text
    var applyFilter = function () {
      var q = filter.value.trim().toLowerCase();
      var shown = 0, rows = body.rows;
      for (var i = 0; i < rows.length; i++) {
        var hit = !q || rows[i].textContent.toLowerCase().indexOf(q) >= 0;
        rows[i].hidden = !hit;
        if (hit) shown++;
      }
      count.textContent = q ? 'showing ' + shown + ' of ' + rows.length : '';
    };
    if (filter) filter.addEventListener('input', applyFilter);
  }

  // Downloads of text kept in the page (the CSV, each dataset's JSON).
  document.addEventListener('click', function (e) {
    var a = e.target.closest ? e.target.closest('a[data-text]') : null;
    if (!a) return;
    var src = document.getElementById(a.getAttribute('data-text'));
    if (!src) return;
    var blob = new Blob([src.textContent], { type: a.getAttribute('data-mime') });
    if (a.href && a.href.indexOf('blob:') === 0) URL.revokeObjectURL(a.href);
    a.href = URL.createObjectURL(blob);
  });

  // On a narrow screen the lineage is shown as its text.
  var tree = document.getElementById('lineage-text');
  if (tree && narrow) tree.open = true;

  // The pictures of the processing logs, each drawn when it comes into view.
  var dataNode = document.getElementById('log-data');
  var logs = {};
  if (dataNode) {
    // one column each for all the logs: a log's steps follow those before it
    var cols = JSON.parse(dataNode.textContent), from = 0;
    cols.id.forEach(function (id, k) {
      var to = from + cols.n[k];
      logs[id] = { s: cols.s.slice(from, to), c: cols.c.slice(from, to),
        g: cols.g.slice(from, to), f: cols.w[k] ? cols.f.slice(from, to) : null };
      from = to;
    });
  }
  var node = function (name, attrs, parent, text) {
    var el = document.createElementNS(SVG, name);
    for (var k in attrs) el.setAttribute(k, attrs[k]);
    if (text !== undefined) el.textContent = text;
    if (parent) parent.appendChild(el);
    return el;
  };
  var fmt = function (v) { return v === null ? '' : Number(v).toLocaleString('en-US'); };
  var ticks = function (top) {
    if (!(top > 0)) top = 1;
    var step = Math.pow(10, Math.floor(Math.log10(top / 4)));
    var m = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < m.length; i++) if (top / (m[i] * step) <= 4) { step *= m[i]; break; }
    if (step < 1) step = 1;
    var at = [];
    for (var v = 0; v <= top * 1.0001; v += step) at.push(v);
    if (at[at.length - 1] < top) at.push(at[at.length - 1] + step);
    return at;
  };
  var short = function (s, n) { return s.length > n ? s.slice(0, n - 1) + '\u2026' : s; };
  var panel = function (svg, d, series, y0, h, x, left, right, label, col) {
    var vals = [];
    series.forEach(function (s) { s.v.forEach(function (v) { if (v !== null) vals.push(v); }); });
    var most = vals.length ? Math.max.apply(null, vals) : 1;
    var at = ticks(most);
    // room above the highest point for its value
    var top = Math.max(at[at.length - 1], most * 1.25);
    var y = function (v) { return y0 + h - v / top * h; };
    at.forEach(function (t) {
      node('line', { x1: left, x2: right, y1: y(t), y2: y(t), 'class': 'grid' }, svg);
      node('text', { x: left - 6, y: y(t) + 4, 'text-anchor': 'end' }, svg, fmt(t));
    });
    node('rect', { x: left, y: y0, width: right - left, height: h, 'class': 'axis' }, svg);
    node('text', { x: left, y: y0 - 5, fill: col, 'font-weight': 600 }, svg, label);
    var gap = d.s.length > 1 ? x(1) - x(0) : right - left;
    series.forEach(function (s) {
      var pts = [];
      s.v.forEach(function (v, i) { if (v !== null) pts.push(x(i) + ',' + y(v)); });
      if (pts.length > 1) {
        node('polyline', { points: pts.join(' '), fill: 'none', stroke: s.col, 'stroke-width': 2,
          'stroke-dasharray': s.dash ? '6 4' : 'none' }, svg);
      }
      s.v.forEach(function (v, i) {
        if (v === null) return;
        if (d.s.length <= 60) node('circle', { cx: x(i), cy: y(v), r: 3.5, fill: s.col }, svg);
        if (!s.dash && gap >= 48) {
          node('text', { x: x(i), y: y(v) - 7, 'text-anchor': 'middle' }, svg, fmt(v));
        }
      });
    });
    if (!vals.length) {
      node('text', { x: (left + right) / 2, y: y0 + h / 2, 'text-anchor': 'middle', fill: '#777' },
           svg, 'no numbers of ' + label + ' recorded');
    }
  };
  var draw = function (el) {
    var d = logs[el.getAttribute('data-log')];
    if (!d || el.firstChild) return;
    var n = d.s.length;
    var w = Math.max(280, Math.min(el.clientWidth || 800, 900));
    var longest = Math.min(22, Math.max.apply(null, d.s.map(function (s) { return s.length; })));
    var below = 12 + longest * 6.6;
    var h = 104, t1 = 20, t2 = t1 + h + 26, height = t2 + h + below;
    var left = 58, right = w - 12;
    var x = function (i) { return left + (i + 0.5) / n * (right - left); };
    var svg = node('svg', { viewBox: '0 0 ' + w + ' ' + height, width: w, height: height,
      role: 'img', 'aria-label': el.getAttribute('data-label') });
    panel(svg, d, [{ v: d.c, col: '#1f6f9f' }], t1, h, x, left, right, 'cells', '#1f6f9f');
    var genes = [{ v: d.g, col: '#b8432f' }];
    var features = d.f && d.f.some(function (v) { return v !== null; });
    if (features) genes.push({ v: d.f, col: '#6a51a3', dash: true });
    panel(svg, d, genes, t2, h, x, left, right, features ? 'genes; dashed: features in use' : 'genes',
          '#b8432f');
    var every = Math.max(1, Math.ceil(16 / ((right - left) / n)));
    for (var i = 0; i < n; i += every) {
      var yy = t2 + h + 8;
      var label = node('text', { x: x(i) + 4, y: yy, 'text-anchor': 'end',
        transform: 'rotate(-90 ' + (x(i) + 4) + ' ' + yy + ')' }, svg, short(d.s[i], 22));
      node('title', {}, label, d.s[i]);
    }
    el.appendChild(svg);
  };
  var plots = Array.prototype.slice.call(document.querySelectorAll('.log-plot[data-log]'));
  if ('IntersectionObserver' in window) {
    var seen = new IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        if (e.isIntersecting) { draw(e.target); seen.unobserve(e.target); }
      });
    }, { rootMargin: '400px' });
    plots.forEach(function (p) { seen.observe(p); });
  } else {
    plots.forEach(draw);
  }
  window.addEventListener('beforeprint', function () { plots.forEach(draw); });
})();
